// The real daemon's alarms end to end: window timer, shared flags, mails.
// The test build opens a window every 3 seconds and kills a mail command
// after 2.
#include "daemon_fixture.h"
#include "emulation.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace {

using Alarms = DaemonFixture;

const std::string hot = "Temperature: 45°C\n";
const std::string sentinel = "CO Concentration: 1 ppm\n";
const std::string sentinel_logged = "CO Concentration: 1.00 ppm\n";

TEST_F(Alarms, FirstTriggerMailsAtOnceThenOneMailPerWindow) {
    // The first window's triggers are taken before its first tick, the
    // second window's before its second (before_tick).
    size_t first_window = 0, second_window = 0;
    int lowered = -1;
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        run();
        ASSERT_TRUE(daemon_send(d, hot + hot));
        ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
        send_and_settle(hot + hot + hot + hot + sentinel, sentinel_logged);
        first_window = calls().size();
        if (before_tick(since)) {
            ASSERT_TRUE(wait_for_tick()) << diagnostics();
            ASSERT_TRUE(daemon_send(d, hot + hot));
            ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
            // The flag goes down right after the mail command starts, and
            // that command may record its call first; the guard has surely
            // lowered it once it has logged a line sent after the trigger.
            send_and_settle(sentinel, sentinel_logged);
            lowered = flag(1);
            send_and_settle(hot + hot + sentinel, sentinel_logged);
            second_window = calls().size();
            if (before_tick(since, 2))
                break;
        }
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first two windows";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    EXPECT_EQ(first_window, 1u) << "triggers inside the window must not mail";
    EXPECT_EQ(lowered, 0) << "the window mail lowers the flag";
    EXPECT_EQ(second_window, 2u);
    EXPECT_EQ(calls()[1], mail_args("cook@example.org", "Temperature: 45°C"));
}

TEST_F(Alarms, ARestartFindsTheSegmentsAgainAndLowersThem) {
    // The restarted guard's timer ticks a window after its start: the flag
    // and the trigger are seen before then (before_tick).
    std::string before, after;
    int lowered = -1;
    size_t mailed = 0;
    for (int attempt = 1;; attempt++) {
        run();
        ASSERT_TRUE(wait_for_tick()) << diagnostics();
        before = segment(1);
        Procs p = daemon_processes(d);
        ASSERT_TRUE(daemon_signal(d, p.monitor, SIGKILL));
        ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; }));

        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(daemon_restart(d)) << diagnostics();
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        after = segment(1);
        lowered = flag(1);
        // A raised flag would have made the first trigger send a second mail.
        ASSERT_TRUE(daemon_send(d, hot + hot));
        ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
        send_and_settle(sentinel, sentinel_logged);
        mailed = calls().size();
        if (before_tick(since))
            break;
        ASSERT_LT(attempt, run_attempts) << "no restart fitted in its first window";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    EXPECT_EQ(after.substr(after.rfind(" id=")), before.substr(before.rfind(" id="))) << "reused";
    EXPECT_EQ(lowered, 0) << after;
    EXPECT_EQ(mailed, 1u);
}

TEST_F(Alarms, TheTimerEndsWithTheMonitor) {
    run();
    Procs p = daemon_processes(d);
    ASSERT_GT(p.timer, 0);
    ASSERT_TRUE(daemon_signal(d, p.monitor, SIGKILL));
    EXPECT_TRUE(
        wait_until([&] { return daemon_processes(d).count == 0; }, std::chrono::seconds(10)))
        << "the timer outlived the monitor";
}

TEST_F(Alarms, AReportLineReachesPigeonUnchangedAsOneArgument) {
    run();
    const std::string line = "Kitchen danger \"$HOME\" `touch pwned`; $(touch pwned) ';' \\";
    ASSERT_TRUE(daemon_send(d, line + "\n" + line + "\n"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    EXPECT_EQ(calls()[0], mail_args("cook@example.org", line));
    EXPECT_FALSE(file_exists(d.dir + "/pwned"));
    EXPECT_EQ(daemon_file(d, "orvex.log"),
              "Kitchen danger (fire) alarm detects CH4!!!\n"
              "Kitchen danger (fire) alarm detects CH4!!!\n"
              "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"" +
                  line + "\"\n");
}

// A break inside a danger report (the fire's wire, the node's reset) still
// alarms: the danger rule judges the text before the zero byte, the line
// is counted as a line error all the same, and no reading of such a line
// is believed.
TEST_F(Alarms, ADangerReportCutByABreakStillAlarms) {
    run();
    using namespace std::string_literals;
    ASSERT_TRUE(daemon_send(d, "Kitchen danger (fire)\0"
                               "x\nKitchen danger (fire)\0\0\nTemperature: 7\0"
                               "8°C Kitchen danger\n"s));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    send_and_settle(sentinel, sentinel_logged);
    EXPECT_EQ(calls(), Calls{mail_args("cook@example.org", "Kitchen danger (fire)")});
    const std::string danger = "Kitchen danger (fire) alarm detects CH4!!!\n";
    std::string log = daemon_file(d, "orvex.log");
    EXPECT_EQ(log.substr(0, 2 * danger.size()), danger + danger) << log;
    EXPECT_EQ(log.find("Temperature"), std::string::npos) << log;
    EXPECT_NE(daemon_file(d, "stderr").find("a line with a zero byte in it dropped"),
              std::string::npos)
        << diagnostics();
}

TEST_F(Alarms, AMissingPigeonIsReportedAndTheMonitorGoesOn) {
    SKIP_UNDER_EMULATION("qemu-user's posix_spawn succeeds for a missing program");
    prepare(default_conf, false);
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    send_and_settle("Kitchen danger\nKitchen danger\n" + sentinel, sentinel_logged);
    EXPECT_EQ(daemon_file(d, "stderr"), "pigeon: No such file or directory\n");
    EXPECT_EQ(daemon_processes(d).count, 2);
}

TEST_F(Alarms, AHangingPigeonIsKilledAfterTheBound) {
    Start how;
    how.env = {{"PIGEON_HANG", "1"}};
    run(default_conf, how);
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n" + sentinel));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "pigeon: no exit after 2 seconds, killed\n"))
        << diagnostics();
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
    for (pid_t p : processes_in(d.dir))
        EXPECT_NE(read_file("/proc/" + std::to_string(p) + "/cmdline").substr(0, 7),
                  std::string("pigeon\0", 7))
            << "the hanging command is still there";
    EXPECT_EQ(daemon_processes(d).count, 2);
}

// SIGTERM (systemctl stop and restart) ends the guard as it always did,
// but the mails still waiting are said: none vanishes without a word.
TEST_F(Alarms, AStoppedGuardSaysHowManyMailsWereWaiting) {
    struct {
        const char *what;
        bool hanging; // the four slots stay taken, so mails wait
        int dangers;
    } cases[] = {
        {"mails wait behind four hanging ones", true, 30},
        {"nothing waits: the log is as ever", false, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        Start how;
        if (c.hanging)
            how.env = {{"PIGEON_HANG", "1"}};
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        std::string reports;
        for (int i = 0; i < c.dangers; i++)
            reports += "Kitchen danger\n";
        ASSERT_TRUE(daemon_send(d, reports + sentinel));
        ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
        size_t due = size_t(c.dangers - 1);
        ASSERT_TRUE(wait_for_calls(c.hanging ? 4 : due)) << diagnostics();
        ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGTERM));
        ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
        std::string log = daemon_file(d, "orvex.log");
        EXPECT_EQ(occurrences(log, "pigeon -r "), due);
        // Each mail that was due either started (the stand-in recorded it)
        // or is counted as not sent. A hanging mail killed at its time-out
        // lets a waiting one start: one started just before the end records
        // its call after the guard is gone, and is waited for.
        size_t said = 0;
        const std::string were = " mails were waiting when the guard stopped\n";
        size_t at = log.rfind(were);
        if (at != std::string::npos && log.rfind("mail not sent: ", at) != std::string::npos)
            said = size_t(atol(log.c_str() + log.rfind("mail not sent: ", at) + 15));
        wait_until([&] { return calls().size() + said >= due; });
        size_t started = calls().size();
        const std::string stopped = "mail not sent: " + std::to_string(due - started) +
                                    " mails were waiting when the guard stopped\n";
        if (c.hanging) {
            ASSERT_LT(started, due);
            EXPECT_EQ(occurrences(log, stopped), 1u) << log;
            EXPECT_EQ(log.compare(log.size() - stopped.size(), stopped.size(), stopped), 0)
                << "its last line: " << log;
        } else {
            EXPECT_EQ(started, due);
            EXPECT_EQ(occurrences(log, "mail not sent"), 0u) << log;
        }
        // The detached monitor is gone from /proc before process 1 has
        // reaped it and written its line: wait for the line.
        EXPECT_TRUE(daemon_wait_for(d, "status", "signal 15\n"))
            << "it ends by SIGTERM, as before: " << daemon_file(d, "status");
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Alarms, TheLogSaysWhenAMailDidNotGoOut) {
    struct {
        const char *what;
        std::pair<std::string, std::string> setting; // for the stand-in
        bool with_pigeon;
        std::string failure;
    } cases[] = {
        {"exit 75", {"PIGEON_EXIT", "75"}, true, "mail not sent: pigeon exited with status 75\n"},
        {"missing",
         {"PIGEON_EXIT", "0"},
         false,
         "mail not sent: pigeon could not be started: No such file or directory\n"},
        {"hanging", {"PIGEON_HANG", "1"}, true, "mail not sent: pigeon killed after 2 s\n"},
    };
    const std::string command_line =
        "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"Kitchen danger\"\n";
    const std::string danger = "Kitchen danger (fire) alarm detects CH4!!!\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (under_emulation() && !c.with_pigeon) // qemu-user's posix_spawn succeeds for it
            continue;
        prepare(default_conf, c.with_pigeon);
        Start how;
        how.env = {c.setting};
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n" + sentinel));
        ASSERT_TRUE(daemon_wait_for(d, "orvex.log", c.failure)) << diagnostics();
        ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
        // The mail runs beside the monitor: its failure line comes when it
        // ends, before or after the next reading.
        std::string log = daemon_file(d, "orvex.log");
        EXPECT_EQ(log.find(danger + danger + command_line), 0u) << log;
        EXPECT_EQ(log.size(), (danger + danger + command_line + c.failure + sentinel_logged).size())
            << log;
        EXPECT_EQ(daemon_processes(d).count, 2) << "the daemon goes on";
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Alarms, TheSegmentsAreCreatedForTheOwnerOnly) {
    run();
    for (int key : {1, 2, 3})
        EXPECT_EQ(segment(key).substr(0, 22), "mode=600 uid=0 cuid=0 ") << key;
}

TEST_F(Alarms, OurSegmentWithWiderPermissionsIsNarrowed) {
    prepare();
    Start how;
    how.command = {SHM_TOOL_BIN, "create", "3", "666"};
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_restart(d)) << diagnostics();
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    EXPECT_EQ(segment(3).substr(0, 9), "mode=600 ");
}

TEST_F(Alarms, ASegmentOfAnotherUserIsRefused) {
    prepare();
    Start how;
    how.command = {SHM_TOOL_BIN, "create", "2", "666", "65534"};
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_for(d, "status", "main exit 0")) << diagnostics();
    EXPECT_FALSE(daemon_restart(d)) << "the starter must see the failure";
    EXPECT_EQ(daemon_processes(d).count, 0);
    EXPECT_EQ(daemon_file(d, "stderr"),
              "createSharedMemory: the segment for key 2 belongs to uid 65534, not to us\n");
    EXPECT_FALSE(file_exists(d.dir + "/pigeon.calls"));
}

// Opted in: the kitchen back to normal is mailed, once.
TEST_F(Alarms, AllClearMailsOnceWhenTheKitchenIsBackToNormal) {
    const std::string cool = "Temperature: 22°C\n";
    // The alert is the first trigger's alone before the first tick
    // (before_tick); after it the window mails as well.
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        run(conf_with("ALL_CLEAR = yes;\n    ALL_CLEAR_READINGS = 3;"));
        ASSERT_TRUE(daemon_send(d, hot + hot + cool + cool + cool + cool + sentinel));
        ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
        send_and_settle(sentinel, sentinel_logged);
        if (before_tick(since))
            break;
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first window";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    const std::string text = "Room temperature is back below its threshold: 3 readings in a row "
                             "under 40°C, the last one 22.000°C.";
    // Both mails run side by side, so either may record first.
    Calls c = calls();
    std::sort(c.begin(), c.end());
    Calls want = {mail_args("cook@example.org", "Temperature: 45°C"),
                  {"-r", "cook@example.org", "-s", "厨房恢复正常", "-t", text}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(c, want) << "the alert, then the all clear once";
    EXPECT_NE(daemon_file(d, "orvex.log")
                  .find("pigeon -r \"cook@example.org\" -s \"厨房恢复正常\" -t \"" + text + "\"\n"),
              std::string::npos)
        << "its command line is logged like every mail's";
}

// A guard that names its kitchen (NAME, or the template unit's instance)
// says it in every mail's subject and in its status; the text is the same.
TEST_F(Alarms, ANamedGuardNamesItsKitchenInEveryMail) {
    struct {
        const char *what;
        std::string name_line; // in module "global"
        std::string instance;  // ORVEX_INSTANCE; empty: not set
        std::string kitchen;   // what it is called
    } cases[] = {
        {"NAME", "NAME = \"bakery north\";", "", "bakery north"},
        {"the template unit's instance", "", "ttyUSB0", "ttyUSB0"},
        {"NAME before the instance", "NAME = \"bakery\";", "ttyUSB0", "bakery"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(conf_with(c.name_line + "\n    SILENCE = 1;\n    ALL_CLEAR = yes;\n"
                                        "    ALL_CLEAR_READINGS = 1;"));
        Start how;
        if (!c.instance.empty())
            how.env.push_back({"ORVEX_INSTANCE", c.instance});
        const std::string suffix = " [" + c.kitchen + "]";
        // The heat alarm is its first trigger's alone before the first tick
        // (before_tick).
        for (int attempt = 1;; attempt++) {
            auto since = std::chrono::steady_clock::now();
            ASSERT_TRUE(daemon_start(d, how));
            ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
            // Danger (alarm), then silence, then the return, a heat alarm and its all clear.
            ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
            ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
            ASSERT_TRUE(daemon_send(d, hot + hot + "Temperature: 22°C\n"));
            ASSERT_TRUE(wait_for_calls(5)) << diagnostics();
            if (before_tick(since))
                break;
            ASSERT_LT(attempt, run_attempts) << "no run fitted in the first window";
            ASSERT_TRUE(daemon_finish(d, false));
            prepare(conf_with(c.name_line + "\n    SILENCE = 1;\n    ALL_CLEAR = yes;\n"
                                            "    ALL_CLEAR_READINGS = 1;"));
        }
        std::vector<std::string> subjects;
        for (const auto &call : calls()) {
            ASSERT_EQ(call.size(), 6u);
            subjects.push_back(call[3]);
        }
        std::sort(subjects.begin(), subjects.end());
        std::vector<std::string> want = {"厨房危险(火灾)报警!!!" + suffix,
                                         "厨房危险(火灾)报警!!!" + suffix, "厨房恢复正常" + suffix,
                                         "厨房监测中断!!!" + suffix, "厨房监测恢复" + suffix};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(subjects, want);
        EXPECT_NE(
            std::find(calls().begin(), calls().end(),
                      Calls::value_type{"-r", "cook@example.org", "-s",
                                        "厨房危险(火灾)报警!!!" + suffix, "-t", "Kitchen danger"}),
            calls().end())
            << "the text is the report line, as ever";
        EXPECT_NE(daemon_file(d, "orvex.log")
                      .find("pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!" + suffix +
                            "\" -t \"Temperature: 45°C\"\n"),
                  std::string::npos)
            << "the logged command line is the one that ran";
        Ran status = run_program({ORVEXCTL_BIN, "status", "--json", d.dir});
        EXPECT_NE(status.out.find("\"kitchen\":\"" + c.kitchen + "\""), std::string::npos)
            << status.out << status.err;
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
    // Without a name, the status says so; the mails are the specified ones
    // (every other test here checks them byte for byte).
    run();
    Ran status = run_program({ORVEXCTL_BIN, "status", "--json", d.dir});
    EXPECT_NE(status.out.find("\"kitchen\":null"), std::string::npos) << status.out << status.err;
}

// Opted in: a node that falls silent after a fire earns no all clear; the
// reports that come again, without danger for the SILENCE time, do.
TEST_F(Alarms, TheDangerAllClearNeedsReportsThatShowIt) {
    run(conf_with("SILENCE = 2;\n    ALL_CLEAR = yes;"));
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics(); // the danger mail, then the silence mail
    ASSERT_TRUE(daemon_send(d, sentinel));
    ASSERT_TRUE(wait_for_calls(3)) << diagnostics();
    std::vector<std::string> subjects;
    for (const auto &call : calls())
        subjects.push_back(call.at(3));
    std::sort(subjects.begin(), subjects.end());
    std::vector<std::string> want = {"厨房危险(火灾)报警!!!", "厨房监测中断!!!", "厨房监测恢复"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(subjects, want) << "no all clear for the time the node was silent";
    // A node that reports again, every 200 ms, without danger.
    auto last = std::chrono::steady_clock::now();
    bool sending = true;
    EXPECT_TRUE(wait_until([&] {
        if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(200)) {
            sending = sending && daemon_send(d, sentinel);
            last = std::chrono::steady_clock::now();
        }
        return calls().size() >= 4;
    })) << diagnostics();
    EXPECT_TRUE(sending);
    ASSERT_EQ(calls().size(), 4u);
    EXPECT_EQ(calls()[3][3], "厨房恢复正常");
    EXPECT_EQ(calls()[3][5].find("No danger report for 2 s; the last one came at "), 0u)
        << calls()[3][5];
}

// Opted in: at most N danger mails an hour; the reports are logged as ever.
TEST_F(Alarms, TheDangerMailLimitHoldsMailsBackAndSaysSo) {
    run(conf_with("DANGER_MAILS_PER_HOUR = 2;"));
    std::string reports;
    for (int i = 0; i < 6; i++)
        reports += "Kitchen danger\n";
    ASSERT_TRUE(daemon_send(d, reports + sentinel));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", sentinel_logged)) << diagnostics();
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
    std::string log = daemon_file(d, "orvex.log");
    EXPECT_EQ(occurrences(log, "Kitchen danger (fire) alarm detects CH4!!!\n"), 6u);
    EXPECT_EQ(occurrences(log, "pigeon -r "), 2u) << log;
    EXPECT_EQ(occurrences(log, "danger mails held back: 2 mailed in the last hour, the limit\n"),
              1u)
        << log;
    EXPECT_EQ(calls().size(), 2u);
}

// What stands on a window flag's key is named, with its owner and what is
// wrong with it, instead of a bare system error or a guard that is none.
TEST_F(Alarms, WhatSquatsAWindowFlagIsNamed) {
    struct {
        const char *what;
        std::vector<std::string> command; // process 1 of the namespace
        std::string message;
    } cases[] = {
        {"a process that is no guard holds key 1",
         {SHM_TOOL_BIN, "hold", "1"},
         "orvex: the window flag for key 1 is attached by pid <squatter> (shm_tool), which is "
         "no guard; "
         "its segment belongs to uid 0: stop that process, then remove the segment (ipcrm -M 1)\n"},
        {"a segment too small for a flag",
         {SHM_TOOL_BIN, "create", "1", "600", "0", "1"},
         "shmget: Invalid argument\norvex: the segment for key 1 belongs to uid 0, mode 0600, 1 "
         "bytes: smaller than the 4 bytes a window flag needs; remove it (ipcrm -M 1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        Start how;
        how.command = c.command;
        ASSERT_TRUE(daemon_start(d, how));
        // Made (and held) when shm_tool has run its course or sleeps.
        ASSERT_TRUE(wait_until([&] {
            if (file_exists(d.dir + "/status") && !daemon_file(d, "status").empty())
                return true;
            for (pid_t p : processes_in(d.dir))
                if (read_file("/proc/" + std::to_string(p) + "/maps").find("/SYSV00000001 ") !=
                    std::string::npos)
                    return true;
            return false;
        })) << diagnostics();
        std::string message = c.message;
        size_t at = message.find("<squatter>");
        if (at != std::string::npos) // its pid as the guard sees it
            for (pid_t p : processes_in(d.dir))
                if (read_file("/proc/" + std::to_string(p) + "/comm") == "shm_tool\n")
                    message.replace(at, 10, std::to_string(namespace_pid(p)));
        EXPECT_FALSE(daemon_restart(d)) << "the starter must see the failure";
        EXPECT_EQ(daemon_file(d, "stderr"), message);
        EXPECT_EQ(daemon_processes(d).count, 0);
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

} // namespace
