// The real daemon watching its link: a lost and returning adapter, a silent
// node, and the SILENCE setting.
#include "daemon_fixture.h"

#include <csignal>
#include <thread>

namespace {

using Link = DaemonFixture;

const std::string silence_subject = "厨房监测中断!!!";
const std::string restored_subject = "厨房监测恢复";

TEST_F(Link, ALostLinkIsSaidReopenedAndReadAsBefore) {
    run();
    // The half line must not be glued to what comes after the return, where
    // "1°C" would complete it to a reading of 21 °C.
    ASSERT_TRUE(daemon_send(d, "Temperature: 20°C\nTemperature: 2"));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", "Temperature: 20.000°C\n")) << diagnostics();
    daemon_unplug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: lost serial0: ")) << diagnostics();
    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: serial0 back after ")) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "1°C\nCO Concentration: 1 ppm\nKitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    EXPECT_TRUE(daemon_wait_for(d, "orvex.log", "pigeon -r")) << diagnostics();
    EXPECT_EQ(
        daemon_file(d, "orvex.log"),
        "Temperature: 20.000°C\n"
        "CO Concentration: 1.00 ppm\n"
        "Kitchen danger (fire) alarm detects CH4!!!\n"
        "Kitchen danger (fire) alarm detects CH4!!!\n"
        "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"Kitchen danger\"\n");
    EXPECT_EQ(calls(), Calls{mail_args("cook@example.org", "Kitchen danger")});
    // One line for the loss and one for the return, whatever the retries.
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, "\n"), 2u) << err;
    EXPECT_EQ(err.find("serial: lost serial0: "), 0u) << err;
    EXPECT_EQ(daemon_processes(d).count, 2) << "the timer goes on too";
}

// Under systemd the journal tells the lost link (the guard is blind) from
// its return (good news): `journalctl -p warning` shows the one alone.
TEST_F(Link, UnderTheJournalTheLossIsAnErrorAndTheReturnInformation) {
    prepare();
    ASSERT_TRUE(daemon_start(d, under_journal()));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    daemon_unplug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "<3>serial: lost serial0: ")) << diagnostics();
    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "<6>serial: serial0 back after ")) << diagnostics();
    expect_log("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
}

// Why the link stays away is said, once per reason, not once per try.
TEST_F(Link, WhyAReopenFailsIsSaidOncePerReason) {
    run();
    daemon_unplug(d);
    ASSERT_EQ(unlink((d.dir + "/serial0").c_str()), 0); // the adapter is gone
    ASSERT_TRUE(
        daemon_wait_for(d, "stderr", "serial: cannot reopen serial0: No such file or directory\n"))
        << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(4)); // the tries after 2 and 4 s
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "cannot reopen"), 1u) << diagnostics();
    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: serial0 back after ")) << diagnostics();
    expect_log("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
}

TEST_F(Link, ALinkThatStaysLostCostsNothingAndMailsOnceThenOnceMoreOnReturn) {
    run(conf_with("SILENCE = 2;"));
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon_send(d, "Temperature: 20°C\n"));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", "Temperature: 20.000°C\n")) << diagnostics();
    daemon_unplug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: lost serial0: ")) << diagnostics();

    pid_t monitor = daemon_processes(d).monitor;
    double before = proc_info(monitor).cpu_ns;
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    auto seen = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A loop that spun on the dead link would have used these seconds whole.
    EXPECT_LT(proc_info(monitor).cpu_ns - before, 0.2e9);
    ASSERT_EQ(calls().size(), 1u) << "one mail per outage";
    std::vector<std::string> silence = calls()[0];
    ASSERT_EQ(silence.size(), 6u);
    EXPECT_EQ(silence[3], silence_subject);
    long n = silence_said(silence[5]);
    EXPECT_EQ(silence[5].find("No report from the sensor node for " + std::to_string(n) +
                              " s; the last one came at "),
              0u)
        << silence[5];
    EXPECT_TRUE(silence_fits(n, 2, since, seen));

    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: serial0 back after ")) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 1 ppm\nCO Concentration: 2 ppm\n"));
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", "CO Concentration: 2.00 ppm\n"));
    std::vector<std::string> restored = calls()[1];
    ASSERT_EQ(restored.size(), 6u);
    EXPECT_EQ(restored[3], restored_subject);
    EXPECT_EQ(restored[5].find("Reports from the sensor node resumed after "), 0u) << restored[5];
    EXPECT_NE(daemon_file(d, "orvex.log").find("-s \"" + restored_subject + "\""),
              std::string::npos)
        << "the mail's command line is logged like every mail";
    EXPECT_EQ(calls().size(), 2u) << "the second report restores nothing";
}

TEST_F(Link, ANodeThatNeverReportsIsCaughtFromStartUp) {
    auto since = std::chrono::steady_clock::now();
    run(conf_with("SILENCE = 1;"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    auto seen = std::chrono::steady_clock::now();
    EXPECT_EQ(calls()[0][3], silence_subject);
    long n = silence_said(calls()[0][5]);
    EXPECT_EQ(calls()[0][5], "No report from the sensor node for " + std::to_string(n) +
                                 " s, none since start-up.");
    EXPECT_TRUE(silence_fits(n, 1, since, seen));
}

// The silence mail went out, then the guard restarts (a crash, systemctl
// restart): the new guard mails the return, and no second silence mail.
TEST_F(Link, ARestartMailsTheReturnOfAnOutageMailedBeforeIt) {
    run(conf_with("SILENCE = 1;"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    EXPECT_EQ(calls()[0][3], silence_subject);
    ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/orvex.silence"); }));
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
    ASSERT_TRUE(daemon_restart(d)) << diagnostics();
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 1 ppm\n"));
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
    std::vector<std::string> restored = calls()[1];
    ASSERT_EQ(restored.size(), 6u);
    EXPECT_EQ(restored[3], restored_subject) << "the outage is the new guard's to end";
    EXPECT_EQ(restored[5].find("Reports from the sensor node resumed after "), 0u) << restored[5];
    EXPECT_TRUE(wait_until([&] { return !file_exists(d.dir + "/orvex.silence"); }))
        << "the return ends the outage";
    EXPECT_EQ(calls().size(), 2u);
}

// The outage a restart takes over keeps its start: the summary lists it
// from the last report before it, not from the restart (it said `for 0 s`
// of an outage of 84 s).
TEST_F(Link, AnOutageTakenOverByARestartKeepsItsStartInTheSummary) {
    run(conf_with("SILENCE = 1;"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/orvex.silence"); }));
    time_t began = time_t(atoll(read_file(d.dir + "/orvex.silence").c_str()));
    ASSERT_GT(began, 0);
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
    // The restarted guard owes a daily summary from long ago: it mails it at
    // once, with the outage still open.
    write_file(d.dir + "/orvex.conf", conf_with("SILENCE = 1;\n    SUMMARY = \"daily\";"));
    write_file(d.dir + "/orvex.summary", "1000000000\n");
    // Whole seconds: the restart must come later than the outage's start.
    ASSERT_TRUE(wait_until([&] { return time(nullptr) > began + 1; }));
    ASSERT_TRUE(daemon_restart(d)) << diagnostics();
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
    std::string text = calls()[1].back();
    char start[32];
    struct tm tm;
    localtime_r(&began, &tm);
    strftime(start, sizeof start, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_NE(text.find("silences: 1\n  " + std::string(start) + ", still at the end ("),
              std::string::npos)
        << text;
}

TEST_F(Link, SilenceSetting) {
    struct {
        std::string line; // in module "global"; empty: the key is absent
        bool starts;
    } cases[] = {
        {"", true},
        {"SILENCE = 0;", true},
        {"SILENCE = 5;", true},
        {"SILENCE = 86400;", true},
        {"SILENCE = -1;", false},
        {"SILENCE = 86401;", false},
        {"SILENCE = abc;", false},
        {"SILENCE = ;", false},
        {"SILENCE = 99999999999999999999;", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        prepare(conf_with(c.line));
        if (c.starts) {
            ASSERT_TRUE(daemon_start(d));
            EXPECT_TRUE(daemon_wait_ready(d)) << diagnostics();
        } else {
            std::string value = c.line.substr(10, c.line.size() - 11);
            expect_refused(
                "orvex.conf: SILENCE must be a number of seconds from 0 to 86400, got '" + value +
                "'\n");
        }
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

} // namespace
