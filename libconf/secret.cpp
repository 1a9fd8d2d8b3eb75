// secret: the first line of a file that a setting names and only its owner
// may read (a password, a token).
#include "libconf/libconf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string conf_read_secret(const std::string &what, const std::string &path, std::string &line) {
    const std::string name = what.empty() ? path : what + " " + path;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return name + ": " + strerror(errno);
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) < 0)
        problem = name + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = name + ": not a regular file";
    else if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        problem = name + ": group or others may read or write it (mode " + mode +
                  "); make it readable by its owner only: chmod 600 " + path;
    }
    // Only the first line counts: a file of any size is read up to 1 MiB.
    std::string text;
    char buf[4096];
    ssize_t n;
    while (problem.empty() && text.size() < (1u << 20) && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n > 0)
            text.append(buf, size_t(n));
        else if (errno != EINTR)
            problem = name + ": " + strerror(errno);
    }
    close(fd);
    if (!problem.empty())
        return problem;
    line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return "";
}
