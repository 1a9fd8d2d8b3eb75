// ns_init: process 1 of a test's private PID namespace.
//
//     ns_init STATUSFILE [--bridge BRIDGE] COMMAND [ARG...]
//
// Runs COMMAND (and beside it BRIDGE --socket orvex.sock, as the bridge's
// unit runs beside the guard's), then reaps every process that ends in the namespace (the
// daemon's processes are reparented here once the command has detached) and
// appends one line per process to STATUSFILE:
//     main exit N | main signal N     the command itself
//     bridge exit N | bridge signal N the bridge
//     orphan exit N | orphan signal N any other process
// It never ends by itself; killing it ends everything in the namespace.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void record(int fd, const char *who, int status) {
    char line[64];
    int n = WIFEXITED(status)
                ? snprintf(line, sizeof line, "%s exit %d\n", who, WEXITSTATUS(status))
                : snprintf(line, sizeof line, "%s signal %d\n", who, WTERMSIG(status));
    if (write(fd, line, size_t(n)) != n)
        perror("ns_init: write");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: ns_init STATUSFILE [--bridge BRIDGE] COMMAND [ARG...]\n");
        return 2;
    }
    const char *bridge_bin = nullptr;
    int first = 2;
    if (strcmp(argv[2], "--bridge") == 0 && argc >= 5) {
        bridge_bin = argv[3];
        first = 4;
    }
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(argv[1]);
        return 2;
    }
    // SIGCHLD stays blocked except inside sigsuspend, so no exit can slip in
    // between the last waitpid and the wait for the next one.
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t chld, none;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigemptyset(&none);
    sigprocmask(SIG_BLOCK, &chld, nullptr);

    pid_t command = fork();
    if (command < 0) {
        perror("ns_init: fork");
        return 2;
    }
    if (command == 0) {
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[first], argv + first);
        perror(argv[first]);
        _exit(127);
    }
    pid_t bridge = -1;
    if (bridge_bin != nullptr && (bridge = fork()) == 0) {
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char socket_option[] = "--socket", socket_path[] = "orvex.sock";
        char *args[] = {const_cast<char *>(bridge_bin), socket_option, socket_path, nullptr};
        execv(bridge_bin, args);
        perror(bridge_bin);
        _exit(127);
    }
    for (;;) {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            record(fd, pid == command ? "main" : pid == bridge ? "bridge" : "orphan", status);
        sigsuspend(&none);
    }
}
