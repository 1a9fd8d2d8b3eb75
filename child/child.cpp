// child: starting, waiting for and reaping child processes.
#include "child/child.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

int ms_until(child_clock::time_point t, child_clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
    return int(std::clamp<long long>(left.count(), 0, INT_MAX));
}

int child_start(Child &child, const std::vector<std::string> &argv, const ChildSetup &setup,
                std::chrono::milliseconds timeout) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, setup.stdin_fd, STDIN_FILENO);
    if (setup.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, STDOUT_FILENO);
    // Nothing of ours but the standard three (and the one given as 3): a
    // broker socket held by a mail command would keep a killed guard's last
    // will from the broker.
    if (setup.fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, setup.fd3, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, setup.fd3 >= 0 ? 4 : 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    char *const *envp = setup.envp != nullptr ? setup.envp : environ;
    pid_t pid;
    int err = setup.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp)
                                : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return err;
    child.pid = pid;
    child.pidfd = int(syscall(SYS_pidfd_open, pid, 0)); // close-on-exec by itself
    child.deadline = child_clock::now() + timeout;
    return 0;
}

namespace {

// Whether the child has ended, without reaping it.
bool ended_now(const Child &child) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return errno != EINTR; // nothing to wait for: nothing will end either
    return info.si_pid == child.pid;
}

} // namespace

bool child_wait(const Child &child, int max_ms) {
    auto until = child.deadline;
    if (max_ms >= 0)
        until = std::min(until, child_clock::now() + std::chrono::milliseconds(max_ms));
    if (child.pidfd >= 0) {
        for (;;) {
            struct pollfd p = {child.pidfd, POLLIN, 0};
            int r = poll(&p, 1, ms_until(until));
            if (r > 0)
                return true;
            if (r == 0)
                return false;
            if (errno != EINTR)
                break; // poll itself failed: never wait unbounded on a guess
        }
    }
    for (;;) {
        if (ended_now(child))
            return true;
        if (ms_until(until) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool child_overdue(const Child &child) { return child_clock::now() >= child.deadline; }

void child_kill(const Child &child) {
    // kill(-1) or kill(0) would reach every process we may signal, or our own group.
    if (child.pid <= 1)
        return;
    // The child itself first, then its group. The group is made in the
    // child before its exec; where the spawn returns before that (qemu-user
    // runs a vfork as a fork) there is no group yet, and the reap that
    // follows waits for the child. A child killed first can make no group
    // and start nothing more; one that made its group before has left it
    // standing for the second kill. Through its pidfd where it has one, so
    // that a pid reaped meanwhile is never another process.
    if (child.pidfd < 0 || syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) != 0)
        kill(child.pid, SIGKILL);
    kill(-child.pid, SIGKILL);
}

int child_reap(Child &child) {
    int status = -1;
    pid_t r;
    while ((r = waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (child.pidfd >= 0)
        close(child.pidfd);
    child = Child();
    return r > 0 ? status : -1;
}

int write_until(int fd, const std::string &bytes, child_clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (ms_until(deadline) == 0)
            return ETIMEDOUT;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, ms_until(deadline)) <= 0)
            continue;
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return errno;
    }
    return 0;
}
