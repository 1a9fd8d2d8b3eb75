// The daemon tests' main: a PID namespace of their own, and helpers whose
// fatal failures end the test.
//
// As root the tests signal processes. Whatever a mistake in a test does, it
// must not reach outside the test run: the binary starts itself again as
// process 1 of a fresh PID namespace (with its own /proc), which reaps what
// is orphaned there and ends with the tests' status. Killing the run (ctest's
// time-out) ends everything in it.
//
// An ASSERT inside a helper (the fixture's run(), say) returns only from the
// helper; the test would go on with a daemon that never came up. GoogleTest's
// documented remedy, a listener that throws on fatal failures, ends the test
// there; TearDown still runs.
#include "daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char inside[] = "ORVEX_TESTS_IN_PID_NAMESPACE";

class ThrowOnFatalFailure : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult &result) override {
        if (result.type() == testing::TestPartResult::kFatalFailure)
            throw testing::AssertionException(result);
    }
};

// Starts this binary again with the same arguments in a new PID namespace;
// returns only when that cannot be done.
void enter_pid_namespace(int argc, char **argv) {
    if (getenv(inside) != nullptr || !daemon_skip_reason().empty())
        return;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    std::string unshare = which("unshare");
    std::vector<char *> args = {
        const_cast<char *>(unshare.c_str()), const_cast<char *>("--pid"),
        const_cast<char *>("--fork"),        const_cast<char *>("--mount-proc"),
        const_cast<char *>("--kill-child"),  self};
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    setenv(inside, "1", 1);
    fflush(nullptr);
    execv(args[0], args.data());
    fprintf(stderr, "daemon tests: %s: %s; running in this PID namespace\n", unshare.c_str(),
            strerror(errno));
    unsetenv(inside);
}

// As process 1: runs the tests in a child and reaps every orphan until the
// tests end; returns their exit status.
int run_as_init() {
    pid_t tests = fork();
    if (tests <= 0)
        return tests == 0 ? -1 : 1;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return 1;
        if (pid == tests)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

} // namespace

int main(int argc, char **argv) {
    enter_pid_namespace(argc, argv);
    if (getpid() == 1) {
        int status = run_as_init();
        if (status >= 0)
            return status;
    }
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ThrowOnFatalFailure);
    return RUN_ALL_TESTS();
}
