// secret: the first line of a file that a setting names and only its owner
// may read (a password, a token).
#include "libconf/libconf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string conf_credential_way(const std::string &credential, const std::string &path) {
    const char *instance = getenv("ORVEX_INSTANCE");
    std::string unit = instance != nullptr && *instance != '\0'
                           ? std::string("orvex@") + instance + ".service"
                           : "orvex.service";
    return "the drop-in /etc/systemd/system/" + unit +
           ".d/credentials.conf with the two lines [Service] and LoadCredential=" + credential +
           ":" + path + ", then systemctl daemon-reload and systemctl restart " + unit;
}

std::string conf_read_secret(const std::string &what, const std::string &path, std::string &line,
                             const char *credential) {
    const std::string name = what.empty() ? path : what + " " + path;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Under the unit the guard runs as a user made for it (DynamicUser),
    // which root's 0600 file keeps out: systemd itself reads a credential
    // as root and hands the service a copy of its own.
    if (fd < 0 && errno == EACCES && credential != nullptr)
        return name + ": " + strerror(errno) + "; a file only root may read is given to the " +
               "guard's unit as the credential " + credential + ": " +
               conf_credential_way(credential, path) + " (and the key taken out of orvex.conf)";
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
