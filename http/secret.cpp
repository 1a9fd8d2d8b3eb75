// secret: a token in a file that only its owner may read. MQTT's
// PASSWORD_FILE has the same rules in mqtt/settings.cpp, private to it.
#include "http/http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string http_read_secret(const std::string &what, const std::string &path,
                             std::string &secret) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return what + " " + path + ": " + strerror(errno);
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) < 0)
        problem = what + " " + path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = what + " " + path + ": not a regular file";
    else if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        problem = what + " " + path + ": group or others may read or write it (mode " + mode +
                  "); make it readable by its owner only: chmod 600 " + path;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while (problem.empty() && text.size() < (1u << 20) && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n > 0)
            text.append(buf, size_t(n));
        else if (errno != EINTR)
            problem = what + " " + path + ": " + strerror(errno);
    }
    close(fd);
    if (!problem.empty())
        return problem;
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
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
