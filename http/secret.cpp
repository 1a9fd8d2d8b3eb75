// secret: a token in a file that only its owner may read, fit for a header.
#include "http/http.h"
#include "libconf/libconf.h"

#include <cstdlib>
#include <unistd.h>

std::string http_read_secret(const std::string &what, const std::string &path, std::string &secret,
                             const char *credential) {
    std::string line;
    std::string problem = conf_read_secret(what, path, line, credential);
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

std::string http_read_url(const std::string &what, const std::string &path, std::string &url,
                          const char *credential) {
    std::string line;
    std::string problem = conf_read_secret(what, path, line, credential);
    if (!problem.empty())
        return problem;
    // The URL's own check, named after where it stands, never repeating it.
    problem = http_url_problem(what + " " + path, line);
    if (!problem.empty())
        return problem;
    url = line;
    return "";
}

std::string http_credential(const char *name) {
    const char *credentials = getenv("CREDENTIALS_DIRECTORY");
    if (credentials == nullptr || *credentials == '\0')
        return "";
    std::string path = std::string(credentials) + "/" + name;
    return access(path.c_str(), F_OK) == 0 ? path : "";
}
