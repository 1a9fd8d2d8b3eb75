// The child processes' deadlines as the loop waits on them.
#include "child/child.h"
#include "orvex/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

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

} // namespace
