// deliver: the hand-over to the system's sendmail program.
#include "pigeon/pigeon.h"

#include "child/child.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int deliver(const std::string &sendmail, const std::vector<std::string> &recipients,
            const std::string &message, int timeout_seconds, std::string &error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        error = std::string("pipe: ") + strerror(errno);
        return PIGEON_FAILED;
    }
    std::vector<std::string> argv = {sendmail, "-i", "--"};
    argv.insert(argv.end(), recipients.begin(), recipients.end());
    ChildSetup setup;
    setup.stdin_fd = fds[0];
    // Whatever the transport says is for a person: our caller may have
    // pointed our standard output at a file of its own (orvex at its log).
    setup.stdout_fd = STDERR_FILENO;
    Child child;
    int err = child_start(child, argv, setup, std::chrono::seconds(timeout_seconds));
    close(fds[0]);
    if (err != 0) {
        close(fds[1]);
        error = "cannot run " + sendmail + ": " + strerror(err);
        return PIGEON_UNAVAILABLE;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // EPIPE: it stopped reading; its exit status says why.
    int write_error = write_until(fds[1], message, child.deadline);
    close(fds[1]);
    bool ended = child_wait(child);
    if (!ended)
        child_kill(child);
    int status = child_reap(child);
    if (!ended) {
        error = sendmail + " did not finish within " + std::to_string(timeout_seconds) +
                " seconds and was killed";
        return PIGEON_FAILED;
    }
    if (status < 0) {
        // Never a success we did not see (SIGCHLD ignored makes the wait fail).
        error = "cannot learn how " + sendmail + " ended: " + strerror(errno);
        return PIGEON_FAILED;
    }
    if (WIFSIGNALED(status)) {
        error = sendmail + " was killed by signal " + std::to_string(WTERMSIG(status));
        return PIGEON_FAILED;
    }
    if (WEXITSTATUS(status) != 0) {
        error = sendmail + " failed with exit status " + std::to_string(WEXITSTATUS(status));
        return PIGEON_FAILED;
    }
    if (write_error != 0) {
        error = sendmail + " ended before it had read the whole message";
        return PIGEON_FAILED;
    }
    return PIGEON_SENT;
}
