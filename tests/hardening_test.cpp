// The real daemon against bad luck and bad neighbours: a hanging mail
// command, a killed timer, a log or configuration that others control, and
// report text that would forge the log.
#include "daemon_fixture.h"
#include "emulation.h"

#include <algorithm>
#include <csignal>
#include <sys/stat.h>

namespace {

using Hardening = DaemonFixture;

const std::string sentinel = "CO Concentration: 1 ppm\n";
const std::string sentinel_logged = "CO Concentration: 1.00 ppm\n";

// The live stand-in pigeons (the test build's mails hang until killed).
int pigeons_running(const DaemonTest &d) {
    int n = 0;
    for (pid_t p : processes_in(d.dir))
        if (read_file("/proc/" + std::to_string(p) + "/cmdline").substr(0, 7) ==
            std::string("pigeon\0", 7))
            n++;
    return n;
}

TEST_F(Hardening, HangingMailsBlindNothing) {
    // Mails are killed only after a minute in this build: every reading
    // below is logged while all four hang, however slow the machine.
    prepare();
    d.binary = ORVEX_E2E_SLOWMAIL_BIN;
    Start how;
    how.env = {{"PIGEON_HANG", "1"}};
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    std::string danger = "Kitchen danger\n";
    // The first danger report only logs; the next four each start a mail.
    ASSERT_TRUE(daemon_send(d, danger + danger + danger + danger + danger));
    ASSERT_TRUE(wait_for_calls(4)) << diagnostics();

    // Every slot hangs now. A burst of danger and readings is logged at
    // once: the mails wait in the queue, the loop reads on.
    std::string burst;
    for (int i = 0; i < 8; i++)
        burst += danger;
    for (int i = 0; i < 200; i++)
        burst += "CO Concentration: " + std::to_string(i % 40) + " ppm\n";
    ASSERT_TRUE(daemon_send(d, burst + sentinel));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
    std::string log = daemon_file(d, "orvex.log");
    EXPECT_EQ(log.find("mail not sent"), std::string::npos)
        << "every reading came while the mails still hung";
    EXPECT_EQ(occurrences(log, "pigeon -r "), 12u) << "each mail's line at its trigger";
    EXPECT_EQ(calls().size(), 4u) << "the waiting mails wait";
}

TEST_F(Hardening, TheWaitingMailsStartAsSlotsFree) {
    Start how;
    how.env = {{"PIGEON_HANG", "1"}};
    run(default_conf, how);
    std::string danger = "Kitchen danger\n", reports;
    for (int i = 0; i < 13; i++)
        reports += danger;
    ASSERT_TRUE(daemon_send(d, reports + sentinel));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
    EXPECT_EQ(occurrences(daemon_file(d, "orvex.log"), "pigeon -r "), 12u);

    // The eight waiting mails start as the time-out frees the slots.
    int most = 0;
    ASSERT_TRUE(wait_until([&] {
        most = std::max(most, pigeons_running(d));
        return calls().size() >= 12;
    })) << diagnostics();
    EXPECT_LE(most, 4);
    ASSERT_TRUE(wait_until([&] {
        return occurrences(daemon_file(d, "orvex.log"),
                           "mail not sent: pigeon killed after 2 s\n") == 12;
    })) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return pigeons_running(d) == 0; })) << "all reaped";
    for (pid_t p : processes_in(d.dir))
        EXPECT_EQ(read_file("/proc/" + std::to_string(p) + "/stat").find(") Z "), std::string::npos)
            << "a zombie: " << read_file("/proc/" + std::to_string(p) + "/stat");
    EXPECT_EQ(daemon_processes(d).count, 2);
}

// A timer killed ends; a timer stopped (SIGSTOP) misses its tick. Either
// way the monitor says so once, forks a new one on the same flags, and
// window mails go on.
struct TimerLost {
    int signal;
    const char *said;
};

void PrintTo(const TimerLost &t, std::ostream *os) { *os << "signal " << t.signal; }

struct LostTimer : DaemonFixture, testing::WithParamInterface<TimerLost> {};

TEST_P(LostTimer, IsSaidOnceAndReplacedAndWindowMailsGoOn) {
    run();
    const std::string hot = "Temperature: 45°C\n";
    ASSERT_TRUE(daemon_send(d, hot + hot)); // the first alert
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    Procs before = daemon_processes(d);
    ASSERT_TRUE(daemon_signal(d, before.timer, GetParam().signal));
    ASSERT_TRUE(daemon_wait_for(d, "stderr", GetParam().said)) << diagnostics();
    ASSERT_TRUE(wait_until([&] {
        Procs now = daemon_processes(d);
        return now.count == 2 && now.timer > 0 && now.timer != before.timer;
    })) << "the old timer is gone, a new one runs";
    EXPECT_EQ(daemon_processes(d).monitor, before.monitor);
    // The new timer raises the flag (window 3 s): the next trigger mails.
    ASSERT_TRUE(wait_until([&] {
        return daemon_send(d, hot) &&
               wait_until([&] { return calls().size() >= 2; }, std::chrono::milliseconds(500));
    })) << diagnostics();
    EXPECT_EQ(calls()[1], mail_args("cook@example.org", "Temperature: 45°C"));
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "restarted"), 1u) << "said once";
}

INSTANTIATE_TEST_SUITE_P(
    Hardening, LostTimer,
    testing::Values(TimerLost{SIGKILL, "window timer ended (killed by signal 9), restarted\n"},
                    TimerLost{SIGSTOP, "window timer stalled, restarted\n"}),
    [](const testing::TestParamInfo<TimerLost> &info) {
        return std::string(info.param.signal == SIGKILL ? "Killed" : "Stopped");
    });

// systemctl stop and restart send SIGTERM to every process of the unit, the
// timer too: no failure of the timer, so no "window timer ended ...,
// restarted" in the journal on each restart, and no fork while stopping.
// The timer ends with its monitor.
TEST_F(Hardening, SigtermForTheTimerIsNoLostTimer) {
    run();
    Procs before = daemon_processes(d);
    ASSERT_TRUE(daemon_signal(d, before.timer, SIGTERM));
    // A turn of the loop after the signal: a timer ended by it is seen by now.
    expect_log("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
    Procs after = daemon_processes(d);
    EXPECT_EQ(after.timer, before.timer);
    EXPECT_EQ(after.count, 2);
    ASSERT_TRUE(daemon_signal(d, before.monitor, SIGTERM));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
    EXPECT_EQ(daemon_file(d, "stderr").find("window timer"), std::string::npos) << diagnostics();
}

// A replaced timer keeps the window's schedule: with every timer killed as
// soon as it shows, the window still opens when it is due (a replacement
// that waited a whole window of its own from its start would never tick).
TEST_F(Hardening, TimersKilledOneAfterAnotherStillOpenTheWindow) {
    run();
    pid_t monitor = daemon_processes(d).monitor;
    std::vector<pid_t> killed;
    ASSERT_TRUE(wait_until([&] {
        Procs p = daemon_processes(d);
        if (p.timer > 0 && std::find(killed.begin(), killed.end(), p.timer) == killed.end()) {
            killed.push_back(p.timer);
            EXPECT_TRUE(daemon_signal(d, p.timer, SIGKILL));
        }
        return flag(1) == 1;
    })) << killed.size()
        << " timers killed" << diagnostics();
    EXPECT_GE(killed.size(), 2u) << "the window opened although every timer was killed";
    EXPECT_EQ(daemon_processes(d).monitor, monitor);
    EXPECT_TRUE(wait_until([&] { return daemon_processes(d).count == 2; })) << "a timer runs";
}

// A timer that hangs while it holds the lock (the test build's holds it for
// an hour at each tick), and is stopped there too: the monitor's next
// window test waits at most the lock's deadline, replaces the timer, takes
// the lock over and mails; the link is read on throughout.
TEST_F(Hardening, ATimerStuckHoldingTheLockIsReplacedAndTheLockRecovered) {
    const std::string hot = "Temperature: 45°C\n";
    Procs before;
    int lowered = -1;
    // The first alert comes before the first tick, the flag is seen lowered
    // before the second, which the new timer makes (before_tick).
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        prepare();
        d.binary = ORVEX_E2E_HOLD_BIN;
        ASSERT_TRUE(daemon_start(d));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        ASSERT_TRUE(daemon_send(d, hot + hot)); // the first alert
        ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
        bool first_alone = before_tick(since);
        ASSERT_TRUE(wait_for_tick()) << "the timer raised the flags and now holds the lock";
        before = daemon_processes(d);
        ASSERT_TRUE(daemon_signal(d, before.timer, SIGSTOP));
        ASSERT_TRUE(daemon_send(d, hot + hot + sentinel)); // a trigger meets the held lock
        ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
        ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
        ASSERT_TRUE(daemon_wait_for(d, "stderr", "window timer stalled, restarted\n"))
            << diagnostics();
        lowered = flag(1);
        // Under qemu-user the whole run is slower and the lock never comes
        // back (no robust futexes): the timer is replaced after the second
        // window was due, and the new timer makes that tick at once. The
        // flag tells nothing there.
        if (first_alone && (under_emulation() || before_tick(since, 2)))
            break;
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first two windows";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    ASSERT_GE(calls().size(), 2u);
    EXPECT_EQ(calls()[1], mail_args("cook@example.org", "Temperature: 45°C"));
    if (!under_emulation()) { // qemu-user has no robust futexes: the lock never comes back
        EXPECT_EQ(lowered, 0) << "the window mail lowered the flag under the recovered lock";
        EXPECT_EQ(daemon_file(d, "stderr").find("pthread_mutex"), std::string::npos)
            << diagnostics();
    }
    EXPECT_TRUE(wait_until([&] {
        Procs now = daemon_processes(d);
        return now.count == 2 && now.timer != before.timer;
    }));
}

TEST_F(Hardening, ALogOrConfigurationThatOthersControlIsRefused) {
    struct {
        const char *what;
        std::string message;
    } cases[] = {
        {"symlink", "orvex.log: not a regular file but a symbolic link\n"},
        {"directory", "orvex.log: not a regular file but a directory\n"},
        {"foreign", "orvex.log: belongs to uid 65534, not to us\n"},
        {"group-writable conf", "orvex.conf: writable by group or others (mode 0664), refused\n"},
        {"world-writable conf", "orvex.conf: writable by group or others (mode 0646), refused\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        std::string log = d.dir + "/orvex.log", target = d.dir + "/target";
        std::string what = c.what;
        if (what == "symlink") {
            ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        }
        if (what == "directory") {
            ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
        }
        if (what == "group-writable conf") {
            ASSERT_EQ(chmod((d.dir + "/orvex.conf").c_str(), 0664), 0);
        }
        if (what == "world-writable conf") {
            ASSERT_EQ(chmod((d.dir + "/orvex.conf").c_str(), 0646), 0);
        }
        if (what == "foreign") {
            write_file(log, "");
            ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
        }
        ASSERT_TRUE(daemon_start(d));
        ASSERT_TRUE(daemon_wait_for(d, "status", "main ")) << diagnostics();
        EXPECT_EQ(daemon_file(d, "status"), "main exit 1\n");
        EXPECT_EQ(daemon_file(d, "stderr"), c.message);
        EXPECT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; }));
        EXPECT_FALSE(file_exists(target)) << "the link's target must never be created";
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Hardening, ControlBytesOfAReportAreWrittenOutInTheLoggedCommandLine) {
    run();
    const std::string line = "Kitchen danger \r\x1b[2J\x1b[HTemperature: 20.000°C\x7f";
    expect_log(line + "\n" + line + "\n",
               "Kitchen danger (fire) alarm detects CH4!!!\n"
               "Kitchen danger (fire) alarm detects CH4!!!\n"
               "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"Kitchen danger "
               "\\x0d\\x1b[2J\\x1b[HTemperature: 20.000°C\\x7f\"\n");
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    EXPECT_EQ(calls()[0], mail_args("cook@example.org", line)) << "pigeon gets the raw bytes";
}

} // namespace
