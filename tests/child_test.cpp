// The child processes' deadlines as the loop waits on them.
#include "child/child.h"
#include "orvex/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const steady::time_point t0 = steady::time_point(seconds(1000));

// Every wait of the loop ends on its deadline, never before it (an early
// wake-up is an empty pass and a second poll), and a far or past one stays
// a time-out poll() takes.
TEST(Child, AWaitNeverEndsBeforeItsDeadline) {
    using std::chrono::microseconds;
    struct {
        steady::duration left;
        int ms;
    } cases[] = {
        {seconds(2), 2000},      {microseconds(1), 1},
        {microseconds(1999), 2}, {steady::duration::zero(), 0},
        {-seconds(5), 0},        {std::chrono::hours(24 * 365), INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ms_until(t0 + c.left, t0), c.ms) << c.left.count() << " ns left";
}

// A child killed before it has made its process group (an emulator's spawn
// returns that early) still ends, or the reap after the kill waits forever.
TEST(Child, AKillBeforeTheChildsGroupExistsStillEndsIt) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) { // in our group, as a child before its setpgid
        for (;;)
            pause();
    }
    Child child;
    child.pid = pid;
    child_kill(child);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 10000 && (got = waitpid(pid, &status, WNOHANG)) == 0; i++)
        usleep(1000);
    if (got == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_EQ(got, pid) << "the child outlived its kill";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

} // namespace
