// The real daemon against bad luck and bad neighbours: a hanging mail
// command, a killed timer, a log or configuration that others control, and
// report text that would forge the log.
#include "daemon_fixture.h"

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

TEST_F(Hardening, AHangingMailBlindsNothingAndAtMostFourRunAtOnce) {
    Start how;
    how.env = {{"PIGEON_HANG", "1"}};
    run(default_conf, how);
    // The first danger report only logs; the next four each start a mail.
    ASSERT_TRUE(daemon_send(d, std::string("Kitchen danger\n") + "Kitchen danger\n" +
                                   "Kitchen danger\n" + "Kitchen danger\n" + "Kitchen danger\n" +
                                   sentinel));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log").find("mail not sent"), std::string::npos)
        << "the reading came while the mails still hung";
    ASSERT_TRUE(wait_for_calls(4)) << diagnostics();

    // A fifth waits for the oldest, which the time-out (2 s) ends.
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\n"));
    int most = 0;
    ASSERT_TRUE(wait_until([&] {
        most = std::max(most, pigeons_running(d));
        return calls().size() >= 5;
    })) << diagnostics();
    EXPECT_LE(most, 4);
    ASSERT_TRUE(wait_until([&] {
        return occurrences(daemon_file(d, "orvex.log"),
                           "mail not sent: pigeon killed after 2 s\n") == 5;
    })) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return pigeons_running(d) == 0; })) << "all reaped";
    for (pid_t p : processes_in(d.dir))
        EXPECT_EQ(read_file("/proc/" + std::to_string(p) + "/stat").find(") Z "), std::string::npos)
            << "a zombie: " << read_file("/proc/" + std::to_string(p) + "/stat");
    EXPECT_EQ(daemon_processes(d).count, 2);
}

TEST_F(Hardening, AKilledTimerIsSaidAndRestartedAndWindowMailsGoOn) {
    run();
    const std::string hot = "Temperature: 45°C\n";
    ASSERT_TRUE(daemon_send(d, hot + hot)); // the first alert
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    Procs before = daemon_processes(d);
    ASSERT_TRUE(daemon_signal(d, before.timer, SIGKILL));
    ASSERT_TRUE(
        daemon_wait_for(d, "stderr", "window timer ended (killed by signal 9), restarted\n"))
        << diagnostics();
    ASSERT_TRUE(wait_until([&] {
        Procs now = daemon_processes(d);
        return now.timer > 0 && now.timer != before.timer;
    }));
    // The new timer raises the flag (window 3 s): the next trigger mails.
    ASSERT_TRUE(wait_until([&] {
        if (!daemon_send(d, hot))
            return false;
        return wait_until([&] { return calls().size() >= 2; }, std::chrono::milliseconds(500));
    })) << diagnostics();
    EXPECT_EQ(daemon_processes(d).monitor, before.monitor);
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
