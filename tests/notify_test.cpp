// The watchdog on a clock of the test's own.
#include "orvex/link.h"
#include "orvex/notify.h"
#include "orvex/orvex.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const steady::time_point t0 = steady::time_point(seconds(1000));

// The watchdog on the turn's clock: the first turn pings, then three pings
// per WatchdogSec, each counted from the turn that sent the last one.
TEST(Notify, ThreePingsPerPeriodOnTheTurnsClock) {
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(manager, 0);
    std::string name = "@orvex-watchdog-test-" + std::to_string(getpid());
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1); // abstract: a leading zero
    ASSERT_EQ(bind(manager, reinterpret_cast<struct sockaddr *>(&addr),
                   socklen_t(offsetof(struct sockaddr_un, sun_path) + name.size())),
              0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    setenv("WATCHDOG_USEC", "3000000", 1); // WatchdogSec=3
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    ASSERT_TRUE(notify_init());
    auto pings = [manager] {
        int n = 0;
        char buf[64];
        ssize_t got;
        while ((got = recv(manager, buf, sizeof buf, 0)) > 0) {
            EXPECT_EQ(std::string(buf, size_t(got)), "WATCHDOG=1");
            n++;
        }
        return n;
    };
    struct {
        milliseconds at; // the turn's time after t0
        int wait_ms;     // watchdog_ms before the turn
        bool pinged;
    } turns[] = {
        {milliseconds(0), 0, true},        // the first turn
        {milliseconds(999), 1, false},     // a turn before the next is due
        {milliseconds(1000), 0, true},     // due: a third of the period later
        {milliseconds(1500), 500, false},  //
        {milliseconds(3500), 0, true},     // a late turn pings at once
        {milliseconds(4499), 1, false},    // and the next counts from it
        {milliseconds(4500), 0, true},     //
        {milliseconds(4500), 1000, false}, // one ping per due time
    };
    for (const auto &t : turns) {
        EXPECT_EQ(watchdog_ms(t0 + t.at), t.wait_ms) << t.at.count() << " ms";
        EXPECT_EQ(watchdog_ping(t0 + t.at), t.pinged) << t.at.count() << " ms";
        EXPECT_EQ(pings(), t.pinged ? 1 : 0) << t.at.count() << " ms";
    }
    close(manager);
}

} // namespace
