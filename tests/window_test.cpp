// The window's in-process parts: the shared lock and its segments, and
// the timer's watch with time as a parameter.
#include "emulation.h"
#include "orvex/settings.h"
#include "orvex/window.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const steady::time_point t0 = steady::time_point(seconds(1000));

TEST(Window, ALockWhoseHolderDiedIsTakenOver) {
    SKIP_UNDER_EMULATION("qemu-user has no robust futexes (set_robust_list)");
    if (mutex == nullptr) {
        ASSERT_EQ(create_mutex(), 0);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lock_mutex();
        _exit(0); // dies holding the lock
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    lock_mutex(); // would wait for ever on a lock that is not robust
    unlock_mutex();
    EXPECT_EQ(pthread_mutex_trylock(mutex), 0) << "the lock is usable again";
    unlock_mutex();
}

// What is said of a segment that cannot be got, for each reason.
TEST(Window, WhatStandsOnAKeyIsDescribed) {
    Segment small{true, 0, 0600, 1, 0, 0};
    Segment foreign{true, 1000, 0600, 4, 0, 0};
    EXPECT_EQ(segment_problem(1, EINVAL, small, 0),
              "the segment for key 1 belongs to uid 0, mode 0600, 1 bytes: smaller than the 4 "
              "bytes a window flag needs; remove it (ipcrm -M 1)");
    EXPECT_EQ(segment_problem(2, EACCES, foreign, 65534),
              "the segment for key 2 belongs to uid 1000, mode 0600, 4 bytes, which uid 65534 may "
              "not use; remove it (ipcrm -M 2), or run orvex in an IPC namespace of its own (the "
              "shipped unit does)");
    EXPECT_EQ(segment_problem(3, ENOMEM, foreign, 0), "") << "the system's error says it all";
    EXPECT_EQ(segment_problem(3, EINVAL, Segment(), 0), "") << "nothing there to describe";
}

TEST(TimerWatch, ATickIsOverdueOnlyPastTheGrace) {
    const steady::time_point due = t0;
    EXPECT_FALSE(timer_overdue(due, due - seconds(100)));
    EXPECT_FALSE(timer_overdue(due, due));
    EXPECT_FALSE(timer_overdue(due, due + seconds(timer_grace_seconds)));
    EXPECT_TRUE(timer_overdue(due, due + seconds(timer_grace_seconds) + milliseconds(1)));
}

// A stall is a tick overdue while the monitor ran: each case is the loop's
// turns after one at t0 (the wait the watch asked for, and when the loop
// came back for its next turn), then a look at the tick due at t0 + `due`.
TEST(TimerWatch, AStallCountsOnlyTheTimeTheMonitorRan) {
    struct Turn {
        int wait_ms;
        milliseconds back; // from t0
    };
    struct {
        const char *what;
        std::vector<Turn> turns;
        seconds due;
        milliseconds now;
        bool stalled;
    } cases[] = {
        {"overdue while the monitor waited as it asked",
         {{5000, seconds(5)}},
         seconds(0),
         milliseconds(5001),
         true},
        {"not yet past the grace", {{5000, seconds(5)}}, seconds(0), seconds(5), false},
        {"both frozen for a minute: the monitor's gap is no stall",
         {{5000, seconds(60)}},
         seconds(0),
         seconds(60),
         false},
        {"held in a handler, not in its wait", {{0, seconds(60)}}, seconds(0), seconds(60), false},
        {"the timer still stuck 5 s after the monitor came back",
         {{5000, seconds(60)}, {5000, milliseconds(65001)}},
         seconds(0),
         milliseconds(65001),
         true},
        {"within the grace after the return",
         {{5000, seconds(60)}, {5000, seconds(64)}},
         seconds(0),
         seconds(64),
         false},
        {"a monitor back less than a second late was not held",
         {{5000, milliseconds(5900)}},
         seconds(0),
         milliseconds(5900),
         true},
        {"a turn that a report woke early",
         {{5000, milliseconds(10)}},
         seconds(0),
         milliseconds(10),
         false},
        {"a turn without a wait from the watch says nothing of gaps",
         {{-1, seconds(60)}},
         seconds(0),
         seconds(60),
         true},
        {"the monitor's gap long before the tick changes nothing",
         {{5000, seconds(60)}, {40000, seconds(100)}},
         seconds(90),
         milliseconds(95001),
         true},
    };
    for (const auto &c : cases) {
        TimerClock clock;
        timer_clock_turn(clock, t0);
        for (const Turn &t : c.turns) {
            timer_clock_wait(clock, t.wait_ms);
            timer_clock_turn(clock, t0 + t.back);
        }
        EXPECT_EQ(timer_stalled(clock, t0 + c.due, t0 + c.now), c.stalled) << c.what;
    }
}

// A replacement keeps the window's schedule: its first tick is the one the
// old timer left, at once when that is past; only the first timer counts a
// window from now.
TEST(TimerWatch, AReplacementTakesTheOldTimersDueTime) {
    auto ns = [](steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(timer_first_tick(0, 180, t0), t0 + seconds(180)) << "the first timer";
    EXPECT_EQ(timer_first_tick(ns(t0 + milliseconds(500)), 3, t0), t0 + milliseconds(500))
        << "killed 2.5 s into a 3 s window";
    EXPECT_EQ(timer_first_tick(ns(t0 - seconds(5)), 3, t0), t0 - seconds(5))
        << "a stalled timer's overdue tick: at once";
}

TEST(TimerWatch, AForkThatFailsIsTriedAgainLessAndLessOften) {
    std::vector<int> waits;
    for (int failures = 1; failures <= 8; failures++)
        waits.push_back(timer_retry_seconds(failures));
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

} // namespace
