// notify: the starter's wait and systemd's notification protocol.
#include "orvex/notify.h"

#include "child/child.h"
#include "say/say.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

int ready_fd = -1;  // the write end of the pipe the starter waits on
int notify_fd = -1; // a datagram socket connected to NOTIFY_SOCKET
long long watchdog_us = 0;
steady::time_point next_ping;

void send_state(const char *state) {
    if (notify_fd < 0)
        return;
    // Datagrams: one state per message. A lost one only delays the next.
    ssize_t ignored = send(notify_fd, state, strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

int connect_notify(const char *path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@'))
        return -1;
    memcpy(addr.sun_path, path, len);
    if (path[0] == '@') // an abstract socket: a leading zero byte, no terminating one
        addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    socklen_t size = socklen_t(offsetof(struct sockaddr_un, sun_path) + len + (path[0] == '/'));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), size) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool notify_init() {
    const char *socket_path = getenv("NOTIFY_SOCKET");
    const char *usec = getenv("WATCHDOG_USEC");
    const char *for_pid = getenv("WATCHDOG_PID");
    if (socket_path != nullptr) {
        notify_fd = connect_notify(socket_path);
        if (notify_fd < 0)
            say_warning("NOTIFY_SOCKET %s: %s\n", socket_path, strerror(errno));
    }
    if (notify_fd >= 0 && usec != nullptr &&
        (for_pid == nullptr || atol(for_pid) == long(getpid()))) {
        watchdog_us = atoll(usec);
        next_ping = steady::time_point(); // the first turn pings
    }
    bool managed = socket_path != nullptr;
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    return managed;
}

int detach() {
    int word[2];
    if (pipe2(word, O_CLOEXEC) < 0) {
        say_warning("daemon: %s", strerror(errno));
        return -1;
    }
    fflush(nullptr); // nothing buffered may be written twice
    pid_t child = fork();
    if (child < 0) {
        say_warning("daemon: %s", strerror(errno));
        close(word[0]);
        close(word[1]);
        return -1;
    }
    if (child > 0) {
        // The starter: its exit status is the guard's start-up outcome.
        close(word[1]);
        char c;
        ssize_t n;
        while ((n = read(word[0], &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1)
            _exit(0);
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(word[0]);
    ready_fd = word[1];
    setsid();
    return 0;
}

void notify_ready() {
    if (ready_fd >= 0) {
        ssize_t ignored = write(ready_fd, "", 1);
        (void)ignored;
        close(ready_fd);
        ready_fd = -1;
    }
    send_state("READY=1");
}

int watchdog_ms(steady::time_point now) {
    if (watchdog_us <= 0)
        return -1;
    return ms_until(next_ping, now);
}

bool watchdog_ping(steady::time_point now) {
    if (watchdog_us <= 0 || now < next_ping)
        return false;
    send_state("WATCHDOG=1");
    // Three pings per period: one late wake-up never costs the guard its life.
    next_ping = now + std::chrono::microseconds(watchdog_us / 3);
    return true;
}
