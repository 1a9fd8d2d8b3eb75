// The real daemon end to end: start-up, the log, and reading the link.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using Daemon = DaemonFixture;
// Only a reference: binding it reads nothing, so it does not matter whether default_conf is
// constructed before this file's own globals.
const std::string &conf = default_conf;

// One report of each kind, as the link delivers them. The degree sign is two bytes in UTF-8, which
// matters wherever a test counts or cuts bytes.
const std::string four_reports = "Temperature: 21.5°C\n"
                                 "Onboard temperature 30.25°C 86.45°F\n"
                                 "CO Concentration: 2.5 ppm\n"
                                 "CO2 Concentration: 610 ppm\n";
const std::string four_logged = "Temperature: 21.500°C\n"
                                "Onboard temperature 30.25°C 86.45°F\n"
                                "CO Concentration: 2.50 ppm\n"
                                "CO2 Concentration: 610.00 ppm\n"
                                "\n";

TEST_F(Daemon, CreatesTheLogLessTheUmaskAndAssemblesReportsFromSmallWrites) {
    Start how;
    how.umask = 027;
    run(conf, how);
    struct stat st;
    ASSERT_EQ(stat((d.dir + "/orvex.log").c_str(), &st), 0);
    // Umask 027 takes write from the group and everything from the others, so a file asked for
    // with 0666 comes out as 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Three bytes at a time with pauses, so the daemon sees lines in pieces.
    for (size_t i = 0; i < four_reports.size(); i += 3) {
        // The cuts also fall inside a character: the first degree sign is bytes 17 and 18 of its
        // line, and one piece ends with byte 17. The last piece may be shorter, as substr() stops
        // at the end.
        ASSERT_TRUE(daemon_send(d, four_reports.substr(i, 3)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Everything has been sent by now, so this sends nothing more and only waits for the log to
    // match.
    expect_log("", four_logged);
}

// A daemon that never came up leaves no monitor to find (-1): the harness
// must refuse to signal it, or any other process the test did not start,
// instead of ending every process on the machine.
TEST_F(Daemon, TheHarnessSignalsOnlyProcessesOfTheTest) {
    // A live process that the harness did not start as part of the daemon. It ends by itself after
    // a minute should the test stop before stop_process().
    pid_t canary = spawn_logged({"/bin/sleep", "60"}, "/dev/null");
    // The pid goes to kill() below, where 0 means the caller's process group and -1 every process
    // it may signal; a failed spawn must end the test here.
    ASSERT_GT(canary, 1);
    prepare();
    Start exits_at_once;
    // Stands in for the daemon: it succeeds at once and leaves no process behind, so there is no
    // monitor for daemon_processes() to find.
    exits_at_once.command = {"/bin/true"};
    ASSERT_TRUE(daemon_start(d, exits_at_once));
    ASSERT_TRUE(daemon_wait_for(d, "status", "main exit 0")) << diagnostics();
    Procs p = daemon_processes(d);
    EXPECT_EQ(p.monitor, -1);
    // The pids a broken test might pass on: -1 is every process for kill(2), 0 the caller's own
    // group, 1 is init, and the canary is a real process that is not the daemon's. Each must be
    // refused before a signal is sent.
    for (pid_t pid : {p.monitor, p.timer, pid_t(0), pid_t(1), canary})
        EXPECT_FALSE(daemon_signal(d, pid, SIGKILL)) << pid;
    EXPECT_EQ(kill(canary, 0), 0) << "the canary must live";
    stop_process(canary);
}

// Large files on every board: a 32-bit build without large-file support
// could not even open this log.
TEST_F(Daemon, AppendsToALogOverTwoGigabytes) {
    // Not run(): the large log has to be there before the daemon opens it.
    prepare();
    // 5 * 2^29 is 2,684,354,560, past the 2,147,483,647 that a signed 32-bit offset can hold. The
    // cast comes before the shift, as the product does not fit an int either.
    const off_t big = off_t(5) << 29; // 2.5 GiB, sparse, its end a whole line
    const std::string last = "CO Concentration: 1.00 ppm\n";
    int fd = open((d.dir + "/orvex.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The 27 bytes of the line are placed to end exactly at `big`; the hole before them reads as
    // zeros and takes no disk space.
    ASSERT_EQ(pwrite(fd, last.data(), last.size(), big - off_t(last.size())), ssize_t(last.size()));
    close(fd);
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 2.5 ppm\n"));
    const std::string line = "CO Concentration: 2.50 ppm\n";
    struct stat st;
    // Watching the size is enough to see the append and spares reading gigabytes of zeros at each
    // try.
    ASSERT_TRUE(wait_until([&] {
        return stat((d.dir + "/orvex.log").c_str(), &st) == 0 && st.st_size > big;
    })) << diagnostics();
    // Exactly one line more: the old log ended with a newline, so the daemon has no broken line to
    // close before its own.
    EXPECT_EQ(st.st_size, big + off_t(line.size()));
    // Zeroed and longer than the 27 bytes read into it, so the string built from it below is
    // terminated.
    char tail[64] = {};
    fd = open((d.dir + "/orvex.log").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, tail, line.size(), big), ssize_t(line.size()));
    close(fd);
    EXPECT_EQ(std::string(tail), line);
    EXPECT_EQ(daemon_file(d, "stderr"), "");
}

// DEVICE names the serial device at run time; only an absolute path is one.
TEST_F(Daemon, TheDeviceOrvexConfNamesIsTheOneRead) {
    prepare();
    // A second link, as a second adapter: the build's own (serial0) stays unread.
    std::string second = d.dir + "/ttyUSB0";
    // After the rename there is no serial0 any more, so a daemon that ignored DEVICE would fail to
    // open its link instead of passing by luck.
    ASSERT_EQ(rename((d.dir + "/serial0").c_str(), second.c_str()), 0);
    // Written over the prepared configuration, because the path lies in d.dir, which is known only
    // after prepare().
    write_file(d.dir + "/orvex.conf", conf_with("DEVICE = \"" + second + "\";"));
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    expect_log("CO Concentration: 2.5 ppm\n", "CO Concentration: 2.50 ppm\n");
    EXPECT_EQ(daemon_file(d, "stderr"), "") << "DEVICE is a known key";
    daemon_unplug(d);
    // The message must name the link from DEVICE, which shows that the configured path is also the
    // one reported when the device goes away.
    EXPECT_TRUE(daemon_wait_for(d, "stderr", "serial: lost " + second + ": ")) << diagnostics();
}

// A relative name, an empty value and the bare root: the last starts with a slash and is refused
// all the same.
TEST_F(Daemon, ADeviceThatIsNoAbsolutePathIsRefused) {
    for (const char *value : {"ttyUSB0", "", "/"}) {
        SCOPED_TRACE(value);
        prepare(conf_with(std::string("DEVICE = \"") + value + "\";"));
        expect_refused("orvex.conf: DEVICE must be the absolute path of the serial device, got '" +
                       std::string(value) + "'\n");
        // Each round has a daemon directory of its own, so it is finished here before the next
        // prepare(); HasFailure() tells the harness whether the test has failed so far.
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Daemon, AppendsToAnExistingLog) {
    prepare();
    // In place before the start, so opening the log with truncation would lose this line and fail
    // the comparison below.
    write_file(d.dir + "/orvex.log", "from an earlier run\n");
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    expect_log(four_reports, "from an earlier run\n" + four_logged);
}

TEST_F(Daemon, KeepsUpWithABurst) {
    run();
    std::string burst, logged;
    // Values below the CO threshold: this is about reading, not alarms.
    for (int i = 0; burst.size() < 20 * 1024; i++) {
        // The whole part runs from 0 to 49 and the tenth follows from i % 100, so i = 37 gives
        // 37.3 and i = 99 gives 49.9, the highest. With one decimal sent, the logged form is the
        // same text plus a 0.
        std::string v = std::to_string(i % 50) + "." + std::to_string(i % 100 / 10);
        burst += "CO Concentration: " + v + " ppm\n";
        logged += "CO Concentration: " + v + "0 ppm\n";
    }
    // The 20 KiB go out in one call, and the log must then hold every line in order: a dropped or
    // joined one breaks the comparison.
    expect_log(burst, logged);
}

TEST_F(Daemon, LineLengthLimits) {
    run();
    const std::string report = "Temperature: 12.5°C";                           // 20 bytes
    // size() counts bytes, so 1003 spaces fill the first line to 1023 before its newline. The
    // second has 20 + 1004 = 1024 and is dropped. The short CO line after it shows that the
    // dropping ends at that newline and reading goes on.
    std::string lines = report + std::string(1023 - report.size(), ' ') + "\n"  // kept
                        + "Temperature: 13.5°C" + std::string(1004, ' ') + "\n" // 1024: lost
                        + "CO Concentration: 1 ppm\n";
    // The padding does not reach the log, and the line that was too long leaves no trace there,
    // not even a part of it.
    expect_log(lines, "Temperature: 12.500°C\nCO Concentration: 1.00 ppm\n");
}

TEST_F(Daemon, LinesReachTheLogAsTheyComeAndSurviveKill9) {
    run();
    // Three short lines are far less than a stdio buffer: they only show up
    // while the daemon runs if every line is written out at once.
    expect_log("Temperature: 20°C\nTemperature: 21°C\nTemperature: 22°C\n",
               "Temperature: 20.000°C\nTemperature: 21.000°C\nTemperature: 22.000°C\n");
    Procs p = daemon_processes(d);
    ASSERT_GT(p.monitor, 0);
    // SIGKILL cannot be caught, so the monitor gets no chance to flush: what is still in its own
    // buffers is lost.
    ASSERT_TRUE(daemon_signal(d, p.monitor, SIGKILL));
    // Waits until the monitor's death is recorded, so the log is read after its last possible
    // write.
    EXPECT_TRUE(daemon_wait_for(d, "status", "orphan signal 9")) << diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log"),
              "Temperature: 20.000°C\nTemperature: 21.000°C\nTemperature: 22.000°C\n");
}

// The read(2) and write(2) calls a process has made (/proc/PID/io).
std::pair<long, long> reads_and_writes(pid_t pid) {
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    // The name is passed with its colon and space, so atol() starts at the digits: "syscr: 42"
    // gives 42. A missing field gives -1, which the caller checks before it compares anything.
    auto field = [&](const char *name) {
        size_t at = io.find(name);
        return at == std::string::npos ? -1L : atol(io.c_str() + at + strlen(name));
    };
    return {field("syscr: "), field("syscw: ")};
}

// Thousands of lines sent at once come in a few reads of the link; the
// lines that each read completed go out in one write(2) (none per line),
// whole and in order, and they are on the disk when the log shows them: a
// kill -9 right then loses none.
TEST_F(Daemon, ABlockOfManyLinesGoesOutWholeInOrderInOneWritePerRead) {
    run();
    std::string lines, logged;
    for (int i = 0; i < 500; i++) {
        // The second number runs from 400 to 899 and never repeats, so a lost, doubled or swapped
        // group shows in the comparison.
        std::string n = std::to_string(i % 30), m = std::to_string(400 + i);
        lines += "Temperature: " + n + ".5°C\nOnboard temperature " + n + ".25°C " + m +
                 ".5°F\nCO Concentration: " + n + ".5 ppm\nCO2 Concentration: " + m + " ppm\n";
        // Four reports and the closing empty line make five log lines a round, 2,500 for the 500
        // rounds.
        logged += "Temperature: " + n + ".500°C\nOnboard temperature " + n + ".25°C " + m +
                  ".50°F\nCO Concentration: " + n + ".50 ppm\nCO2 Concentration: " + m +
                  ".00 ppm\n\n";
    }
    pid_t monitor = daemon_processes(d).monitor;
    ASSERT_GT(monitor, 0);
    // Counted after the start-up, so that only the calls made for this block are in the
    // difference.
    auto [reads, writes] = reads_and_writes(monitor);
    ASSERT_GE(reads, 0) << "no /proc/PID/io here";
    expect_log(lines, logged);
    auto [reads_after, writes_after] = reads_and_writes(monitor);
    // The counts depend on how the kernel hands out the data, so they are compared with each other
    // and not with a fixed number. One write for each line would far exceed the reads.
    EXPECT_LE(writes_after - writes, reads_after - reads)
        << "2,500 log lines took " << writes_after - writes << " writes for " << reads_after - reads
        << " reads";
    ASSERT_TRUE(daemon_signal(d, monitor, SIGKILL));
    EXPECT_TRUE(daemon_wait_for(d, "status", "orphan signal 9")) << diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log"), logged);
}

TEST_F(Daemon, TheShippedLogrotateFileRotatesWithoutARestart) {
    std::string logrotate = which("logrotate");
    if (logrotate.empty())
        GTEST_SKIP() << "needs logrotate";
    run();
    expect_log("Temperature: 20°C\n", "Temperature: 20.000°C\n");
    // The rules are the shipped file itself, changed only in the log's path and the reload
    // command; the rest is tested as users get it.
    std::string rules = read_file(ORVEX_SOURCE_DIR "/dist/orvex.logrotate");
    const std::string logs = "/var/lib/orvex/orvex.log /var/lib/orvex-*/orvex.log";
    size_t at = rules.find(logs);
    // Were the paths worded differently, replace() would have nothing to work on; the test must
    // stop here and not run logrotate on the machine's real logs.
    ASSERT_NE(at, std::string::npos);
    rules.replace(at, logs.size(), d.dir + "/orvex.log");
    // What the unit's reload does, without systemd.
    const std::string reload = "systemctl reload \"$unit\"";
    at = rules.find(reload);
    ASSERT_NE(at, std::string::npos);
    pid_t monitor = daemon_processes(d).monitor;
    ASSERT_GT(monitor, 1) << "logrotate would signal every process";
    // The pid becomes part of the script that logrotate runs, so it must be this daemon's monitor
    // and still be alive.
    rules.replace(at, reload.size(), "kill -HUP " + std::to_string(monitor));
    write_file(d.dir + "/rotate.conf", rules);
    // -f rotates although nothing is due yet, and -s keeps the state in the test's directory, away
    // from the system's own state file.
    std::string cmd = logrotate + " -f -s " + d.dir + "/rotate.state " + d.dir + "/rotate.conf";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(daemon_file(d, "orvex.log.1"), "Temperature: 20.000°C\n");
    // The daemon made a new log of its own at the reload.
    ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/orvex.log"); })) << diagnostics();
    // The new log starts empty, so it must hold the second report alone; the first stayed in
    // orvex.log.1.
    expect_log("Temperature: 21°C\n", "Temperature: 21.000°C\n");
}

TEST_F(Daemon, UnprivilegedStartStopsAtThePriority) {
    d = daemon_prepare(conf);
    Start how;
    how.as_nobody = true;
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_for(d, "status", "main exit")) << diagnostics();
    EXPECT_EQ(daemon_file(d, "status"), "main exit 1\n");
    // The refused priority is the only complaint, and with no output and no log file the start has
    // ended before it touched either.
    EXPECT_EQ(daemon_file(d, "stderr"), "nice: Operation not permitted\n");
    EXPECT_EQ(daemon_file(d, "stdout"), "");
    EXPECT_FALSE(file_exists(d.dir + "/orvex.log"));
}

// From a shell at nice 10 or 19 the guard still runs at -20, not at
// 10 - 20 or 19 - 20.
TEST_F(Daemon, ANicedStartStillRunsAtMinusTwenty) {
    // Added to the start value, -20 would give -10 from 10 and -1 from 19. From -5 the kernel's
    // limit gives -20 either way, so that round checks that a raised priority does no harm.
    for (const char *start : {"10", "19", "-5"}) {
        SCOPED_TRACE(start);
        prepare();
        Start how;
        how.wrapper = {which("nice"), "-n", start};
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        Procs p = daemon_processes(d);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(p.monitor)), -20);
        EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(p.timer)), -20) << "the timer inherits it";
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

// The sample configuration with the value of `key` replaced.
std::string with_value(const std::string &key, const std::string &value) {
    std::string c = default_conf;
    // The spaces before the key and the " = " after it make the match exact, so CO does not find
    // CO2. The text up to, but not including, ";\n" is replaced: CO and -5 give "    CO = -5;".
    // The key must be in default_conf, or replace() throws out_of_range.
    size_t at = c.find("    " + key + " = ");
    size_t end = c.find(";\n", at);
    return c.replace(at, end - at, "    " + key + " = " + value);
}

TEST_F(Daemon, ValuesThatReadAsNumbersAndAddressesStart) {
    // The edges of what is accepted: a fraction, spaces around a number, a negative one, one too
    // large for 32 bits, a list of two addresses, and a sender without quotes.
    const std::string cases[] = {
        with_value("TEMPERATURE", "30.9"),
        with_value("TEMPERATURE", " 40 "),
        with_value("CO", "-5"),
        with_value("CO2", "99999999999"),
        with_value("MAIL", "\"cook@example.org, owner@example.org\""),
        conf_with("FROM = kitchen@example.org;"),
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        prepare(c);
        ASSERT_TRUE(daemon_start(d));
        EXPECT_TRUE(daemon_wait_ready(d)) << diagnostics();
        EXPECT_TRUE(daemon_wait_for(d, "status", "main exit")) << diagnostics();
        // The whole file is compared, so a further line, such as one for an orphan's end, would
        // fail here too.
        EXPECT_EQ(daemon_file(d, "status"), "main exit 0\n");
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Daemon, AnyArgumentGivesTheUsageAndStartsNothing) {
    for (const char *arg : {"-h", "x"}) {
        SCOPED_TRACE(arg);
        prepare();
        Start how;
        how.command = {d.binary, arg};
        ASSERT_TRUE(daemon_start(d, how));
        // Waits for any end of the started process and not only for a normal exit; the comparison
        // below then tells which it was.
        ASSERT_TRUE(daemon_wait_for(d, "status", "main ")) << diagnostics();
        EXPECT_EQ(daemon_file(d, "status"), "main exit 2\n");
        // 13 is the length of "usage: orvex" with its newline; the text after it is free to change
        // as long as it points to the README.
        EXPECT_EQ(daemon_file(d, "stderr").substr(0, 13), "usage: orvex\n");
        EXPECT_NE(daemon_file(d, "stderr").find("README"), std::string::npos);
        EXPECT_EQ(daemon_file(d, "stdout"), "");
        // No log, no pid file and no process: the arguments must be refused before the start
        // leaves anything behind.
        EXPECT_FALSE(file_exists(d.dir + "/orvex.log"));
        EXPECT_FALSE(file_exists(d.dir + "/orvex.pid"));
        EXPECT_EQ(daemon_processes(d).count, 0);
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Daemon, SighupReopensTheLogAndLosesNothing) {
    run();
    expect_log("Temperature: 20°C\n", "Temperature: 20.000°C\n");
    // A rename does not touch the open file, so the daemon goes on writing to it under its new
    // name until it opens the log again.
    ASSERT_EQ(rename((d.dir + "/orvex.log").c_str(), (d.dir + "/orvex.log.1").c_str()), 0);
    // Reports between the rename and the signal still reach the old file.
    ASSERT_TRUE(daemon_send(d, "Temperature: 21°C\n"));
    // This wait must come before the signal; otherwise the second report could be read after the
    // reopening and land in the new log.
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log.1", "Temperature: 21.000°C\n")) << diagnostics();
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGHUP));
    ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/orvex.log"); })) << diagnostics();
    expect_log("Temperature: 22°C\n", "Temperature: 22.000°C\n");
    // Both early reports and nothing later: none was lost, written twice or sent to the old file
    // after the signal.
    EXPECT_EQ(daemon_file(d, "orvex.log.1"), "Temperature: 20.000°C\nTemperature: 21.000°C\n");
    EXPECT_EQ(daemon_processes(d).count, 2) << "SIGHUP does not end the guard";
    // No process of the guard holds the old log, or its space would never
    // come free; the timer holds no log at all.
    Procs p = daemon_processes(d);
    for (pid_t pid : {p.monitor, p.timer}) {
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string &fd : list_dir(fds)) {
            char target[4096] = {};
            // For an open file the link gives its present name, so the old log would show up as
            // orvex.log.1. readlink() adds no terminator, hence the length n; a descriptor closed
            // in the meantime gives -1 and an empty string.
            ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
            std::string t(target, size_t(n > 0 ? n : 0));
            EXPECT_EQ(t.find("orvex.log.1"), std::string::npos) << pid << " holds " << t;
            if (pid == p.timer) {
                EXPECT_EQ(t.find("orvex.log"), std::string::npos) << "the timer holds " << t;
            }
        }
    }
    // Confirms that the process checked as the timer really is the timer, by the name it carries
    // in /proc.
    EXPECT_EQ(read_file("/proc/" + std::to_string(daemon_processes(d).timer) + "/comm"),
              "orvex-timer\n");
}

TEST_F(Daemon, AFailedStartIsReportedToTheStarter) {
    struct {
        const char *what;
        std::string conf; // "<dir>", "<fifo>": orvex.conf is one
        std::string message;
        std::string out = "";
        bool no_device = false;
    } cases[] = {
        {"no device", conf, "serial: cannot open serial0: No such file or directory\n",
         "Unable to open device\n", true},
        {"no orvex.conf", "<none>",
         "cannot open config file.: No such file or directory\norvex.conf: no value for MAIL\n"},
        {"a key missing", "global {\n MAIL = a@b;\n TEMPERATURE = 40;\n CO = 50;\n}\n",
         "orvex.conf: no value for CO2\n"},
        {"empty", "", "orvex.conf: no value for MAIL\n"},
        {"SILENCE refused",
         "global {\n MAIL = a@b;\n TEMPERATURE = 40;\n CO = 50;\n CO2 = 9;\n "
         "SILENCE = 1h;\n}\n",
         "orvex.conf: SILENCE must be a number of seconds from 0 to 86400, got '1h'\n"},
        {"a directory", "<dir>", "orvex.conf: not a regular file but a directory\n"},
        {"a FIFO", "<fifo>", "orvex.conf: not a regular file but a FIFO\n"},
        {"a word for a threshold", with_value("TEMPERATURE", "forty"),
         "orvex.conf: TEMPERATURE must be a number, got 'forty'\n"},
        {"letter O for zero", with_value("CO2", "9OO"),
         "orvex.conf: CO2 must be a number, got '9OO'\n"},
        {"empty threshold", with_value("CO", ""), "orvex.conf: CO must be a number, got ''\n"},
        {"two numbers", with_value("CO", "4 0"), "orvex.conf: CO must be a number, got '4 0'\n"},
        {"no address", with_value("MAIL", "\"\""),
         "orvex.conf: MAIL must be an address or a list of them: the address is empty\n"},
        {"a refused address", with_value("MAIL", "\"<evil@example.net>cook@example.org\""),
         "orvex.conf: MAIL must be an address or a list of them: the address "
         "'<evil@example.net>cook@example.org' holds '<'\n"},
        {"a list with a hole", with_value("MAIL", "\"a@b.example,,c@d.example\""),
         "orvex.conf: MAIL must be an address or a list of them: the address list "
         "'a@b.example,,c@d.example' has an empty element\n"},
        {"a refused sender", conf_with("FROM = kitchen;"),
         "orvex.conf: FROM must be an address: the address 'kitchen' has no '@'\n"},
        {"module name misspelt", "gloabl {\n MAIL = a@b;\n}\n",
         "read module error: no module \"global\" in orvex.conf\n"
         "orvex.conf: no value for MAIL\n"},
        {"no closing brace", "global {\n MAIL = a@b;\n TEMPERATURE = 40;\n",
         "read module error: unterminated module \"global\"\n"
         "orvex.conf: no value for MAIL\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d = daemon_prepare(c.conf);
        std::string path = d.dir + "/orvex.conf";
        // The marker was written out as a file by daemon_prepare(). It has to go first, as mkdir()
        // and mkfifo() fail on a name that exists. For the empty configuration, [0] is the
        // terminating zero and matches nothing.
        if (c.conf[0] == '<') {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (c.conf == "<dir>") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        if (c.conf == "<fifo>") {
            // Nobody writes to this FIFO, so a plain blocking open for reading would hang; the
            // daemon has to look at the file's type first.
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
        if (c.no_device) {
            ASSERT_EQ(unlink((d.dir + "/serial0").c_str()), 0);
        }
        expect_refused(c.message, Start(), c.out);
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

// Under systemd the start's failure is an error in the journal; what goes
// to standard output (the log's place) carries no prefix.
TEST_F(Daemon, UnderTheJournalAFailedStartIsAnError) {
    prepare();
    ASSERT_EQ(unlink((d.dir + "/serial0").c_str()), 0);
    // The same failure as the "no device" case above, with the same texts; only the line on
    // standard error gains the <3>, the level of an error.
    expect_refused("<3>serial: cannot open serial0: No such file or directory\n", under_journal(),
                   "Unable to open device\n");
}

} // namespace
