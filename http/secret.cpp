// secret: a token in a file that only its owner may read, fit for a header.
#include "http/http.h"
#include "libconf/libconf.h"

std::string http_read_secret(const std::string &what, const std::string &path,
                             std::string &secret) {
    std::string line;
    std::string problem = conf_read_secret(what, path, line);
    if (!problem.empty())
        return problem;
    if (line.empty())
        return what + " " + path + ": holds no token on its first line";
    // It goes into a header line: a byte that ends or bends the line is refused.
    for (unsigned char c : line)
        if (c <= ' ' || c >= 0x7f)
            return what + " " + path +
                   ": the token holds a space, a control character or a non-ASCII byte";
    secret = line;
    return "";
}
