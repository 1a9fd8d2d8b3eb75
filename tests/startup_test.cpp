// The real daemon's start-up: one guard per link, and systemd's
// notification protocol.
#include "daemon_fixture.h"

#include <csignal>
#include <grp.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

namespace {

using Startup = DaemonFixture;

// CO2 reports below the threshold, numbered so that a lost one shows.
std::string co2_reports(int count, std::string *logged) {
    std::string lines;
    for (int i = 0; i < count; i++) {
        lines += "CO2 Concentration: " + std::to_string(400 + i) + " ppm\n";
        *logged += "CO2 Concentration: " + std::to_string(400 + i) + ".00 ppm\n\n";
    }
    return lines;
}

class OneGuard : public DaemonFixture {
  protected:
    // After a refused second start the first guard must not have lost a byte.
    void expect_first_guard_whole(pid_t monitor) {
        std::string before = daemon_file(d, "orvex.log"), logged;
        ASSERT_TRUE(daemon_send(d, co2_reports(300, &logged)));
        EXPECT_TRUE(wait_until([&] {
            return daemon_file(d, "orvex.log").size() >= before.size() + logged.size();
        })) << diagnostics();
        EXPECT_EQ(daemon_file(d, "orvex.log"), before + logged);
        Procs p = daemon_processes(d);
        EXPECT_EQ(p.monitor, monitor);
        EXPECT_EQ(p.count, 2);
        EXPECT_EQ(daemon_file(d, "orvex.pid"), std::to_string(namespace_pid(monitor)) + "\n")
            << "the refused start leaves the running guard's pid file alone";
    }
    std::string refusal(pid_t monitor) {
        return "orvex: already running (pid " + std::to_string(namespace_pid(monitor)) + ")\n";
    }
};

TEST_F(OneGuard, ASecondStartInTheSameDirectoryIsRefusedAndAKilledGuardBlocksNothing) {
    run();
    pid_t monitor = daemon_processes(d).monitor;
    // A fresh IPC namespace: only the lock in the directory can tell.
    EXPECT_FALSE(daemon_enter(d, d.dir, true));
    EXPECT_EQ(daemon_file(d, "stderr"), refusal(monitor));
    expect_first_guard_whole(monitor);

    ASSERT_TRUE(daemon_signal(d, monitor, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; }));
    ASSERT_TRUE(daemon_restart(d)) << "a killed guard's lock must not outlive it" << diagnostics();
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    std::string log = daemon_file(d, "orvex.log");
    expect_log("CO Concentration: 1 ppm\n", log + "CO Concentration: 1.00 ppm\n");
}

TEST_F(OneGuard, ASecondStartOnTheSameDeviceFromAnotherDirectoryIsRefused) {
    run();
    pid_t monitor = daemon_processes(d).monitor;
    DaemonTest other = daemon_prepare(default_conf);
    char target[256];
    ssize_t n = readlink((d.dir + "/serial0").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    ASSERT_EQ(unlink((other.dir + "/serial0").c_str()), 0);
    ASSERT_EQ(symlink(target, (other.dir + "/serial0").c_str()), 0);
    EXPECT_FALSE(daemon_enter(d, other.dir, true));
    EXPECT_EQ(daemon_file(d, "stderr"), refusal(monitor));
    EXPECT_FALSE(file_exists(other.dir + "/orvex.log"));
    expect_first_guard_whole(monitor);
    EXPECT_TRUE(daemon_finish(other));
}

TEST_F(OneGuard, ASecondStartOnTheSameSharedFlagsIsRefused) {
    run();
    pid_t monitor = daemon_processes(d).monitor;
    DaemonTest other = daemon_prepare(default_conf); // its own directory and link
    EXPECT_FALSE(daemon_enter(d, other.dir, false));
    EXPECT_EQ(daemon_file(d, "stderr"), refusal(monitor));
    EXPECT_FALSE(file_exists(other.dir + "/orvex.log"));
    expect_first_guard_whole(monitor);
    EXPECT_TRUE(daemon_finish(other));
}

// Under systemd every claim refuses with the same line, as an error: the
// pid file's lock, the device's and the window flags'.
TEST_F(OneGuard, UnderTheJournalEachClaimRefusesWithTheOneError) {
    run();
    pid_t monitor = daemon_processes(d).monitor;
    char target[256];
    ssize_t n = readlink((d.dir + "/serial0").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    DaemonTest same_device = daemon_prepare(default_conf), own_link = daemon_prepare(default_conf);
    ASSERT_EQ(unlink((same_device.dir + "/serial0").c_str()), 0);
    ASSERT_EQ(symlink(target, (same_device.dir + "/serial0").c_str()), 0);
    struct {
        const char *what;
        std::string dir;
        bool own_ipc;
    } cases[] = {
        {"the pid file", d.dir, true},
        {"the device", same_device.dir, true},
        {"the window flags", own_link.dir, false},
    };
    std::string said;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(daemon_enter(d, c.dir, c.own_ipc, under_journal()));
        said += "<3>" + refusal(monitor);
        EXPECT_EQ(daemon_file(d, "stderr"), said);
    }
    expect_first_guard_whole(monitor);
    EXPECT_TRUE(daemon_finish(same_device));
    EXPECT_TRUE(daemon_finish(own_link));
}

// A refused start on a device that another guard holds leaves the device's
// settings as its holder made them: here 115200 baud, canonical, with echo.
TEST_F(OneGuard, ARefusedStartLeavesTheDeviceAsItsHolderSetIt) {
    run();
    pid_t monitor = daemon_processes(d).monitor;
    struct termios raw, cooked;
    ASSERT_EQ(tcgetattr(d.slave, &raw), 0);
    cooked = raw;
    cooked.c_lflag |= ICANON | ECHO | ECHOE;
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST | ONLCR;
    cfsetispeed(&cooked, B115200);
    cfsetospeed(&cooked, B115200);
    ASSERT_EQ(tcsetattr(d.slave, TCSANOW, &cooked), 0);
    ASSERT_EQ(tcgetattr(d.slave, &cooked), 0);

    DaemonTest other = daemon_prepare(default_conf); // its own directory, d's link
    char target[256];
    ssize_t n = readlink((d.dir + "/serial0").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    ASSERT_EQ(unlink((other.dir + "/serial0").c_str()), 0);
    ASSERT_EQ(symlink(target, (other.dir + "/serial0").c_str()), 0);
    EXPECT_FALSE(daemon_enter(d, other.dir, true));
    EXPECT_EQ(daemon_file(d, "stderr"), refusal(monitor));

    struct termios after;
    ASSERT_EQ(tcgetattr(d.slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), B115200);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
    EXPECT_EQ(after.c_iflag, cooked.c_iflag);
    EXPECT_EQ(after.c_oflag, cooked.c_oflag);
    EXPECT_EQ(after.c_cflag, cooked.c_cflag);
    ASSERT_EQ(tcsetattr(d.slave, TCSANOW, &raw), 0); // the guard's own settings back
    expect_first_guard_whole(monitor);
    EXPECT_TRUE(daemon_finish(other));
}

// A uid of this test run's own: no other process on the machine owns its
// files or counts against its limits.
// (The tests run as process 1 of their PID namespace: the pid tells no run
// from another.)
uid_t test_uid() {
    static uid_t uid = uid_t(200000 + std::random_device()() % 100000);
    return uid;
}

// Makes the guard start as `uid` with no right beyond raising its priority
// (as a service user with CAP_SYS_NICE), from a copy it may run, on a link
// it may open.
Start as_user(DaemonTest &d, uid_t uid) {
    std::string copy = d.dir + d.binary.substr(d.binary.rfind('/'));
    write_file(copy, read_file(d.binary));
    chmod(copy.c_str(), 0755);
    d.binary = copy;
    EXPECT_EQ(fchown(d.slave, uid, uid), 0);
    std::string id = std::to_string(uid);
    Start how;
    how.wrapper = {which("setpriv"), "--reuid=" + id,        "--regid=" + id,
                   "--clear-groups", "--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"};
    return how;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The log is the guard's record: a start that cannot open it is refused in
// front of the starter, naming the file, and leaves nothing behind; no
// reading goes to the starter's standard output instead.
// A power cut leaves the log's end unfinished (NUL bytes where the data
// never reached the disk, a line torn in a character): the guard that
// starts next cuts it back to the last whole line and says so once, and its
// first line stands on a line of its own.
TEST_F(Startup, ALogLeftUnfinishedByAPowerCutIsCutBackToItsLastWholeLine) {
    const std::string before = "Temperature: 21.500°C\nCO Concentration: 3.00 ppm\n";
    for (const std::string &end : {std::string(1054, '\0'), std::string("请\xe6")}) {
        prepare();
        write_file(d.dir + "/orvex.log", before + end);
        ASSERT_TRUE(daemon_start(d, under_journal()));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        expect_log("Temperature: 22°C\n", before + "Temperature: 22.000°C\n");
        std::string what = end[0] == '\0' ? "1054 NUL bytes" : "\"请\\xe6\"";
        EXPECT_EQ(daemon_file(d, "stderr"),
                  "<4>orvex.log: cut back to its last whole line, the end of a write that did not "
                  "finish (a power cut): " +
                      what + "\n");
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Startup, ALogThatCannotBeOpenedRefusesTheStart) {
    struct {
        const char *what;
        bool as_user;    // the guard runs as a user of its own
        bool dir_theirs; // the directory belongs to that user (else to root, mode 0755)
        bool log;        // a log of root's, mode 0644, stands there
        bool read_only;  // the directory is a read-only mount
        std::string reason;
    } cases[] = {
        {"a directory the guard may not write", true, false, false, false, "Permission denied"},
        {"a log of root's, the guard another user", true, true, true, false, "Permission denied"},
        {"a read-only file system", false, false, false, true, "Read-only file system"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        uid_t uid = test_uid();
        Start how;
        if (c.as_user)
            how = as_user(d, uid);
        ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
        if (c.dir_theirs) {
            ASSERT_EQ(chown(d.dir.c_str(), uid, uid), 0);
        }
        std::string log = d.dir + "/orvex.log";
        if (c.log) {
            write_file(log, "an earlier guard's readings\n");
            ASSERT_EQ(chmod(log.c_str(), 0644), 0);
        }
        if (c.read_only) // a mount of the namespace's own, gone with it
            how.wrapper = {
                "/bin/sh", "-c",
                which("mount") + " --bind -o ro \"$0\" \"$0\" && cd \"$0\" && exec \"$1\"", d.dir};
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_for(d, "status", "main ")) << diagnostics();
        EXPECT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
        EXPECT_EQ(daemon_file(d, "status"), "main exit 1\n") << diagnostics();
        std::string err = daemon_file(d, "stderr");
        EXPECT_TRUE(ends_with(err, "open: " + c.reason +
                                       "\norvex.log: cannot be opened, the guard does not "
                                       "start without its log\n"))
            << err;
        EXPECT_EQ(daemon_file(d, "stdout"), "");
        EXPECT_EQ(file_exists(log), c.log);
        if (c.log) {
            EXPECT_EQ(read_file(log), "an earlier guard's readings\n");
        }
        EXPECT_FALSE(file_exists(d.dir + "/orvex.pid")) << "a failed start leaves nothing";
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

// Who holds the window flags is told by the segment itself, in our IPC
// namespace, and a guard by the lock it holds: a guard of another IPC
// namespace (another kitchen's, seen in the same /proc) is never named, a
// squatter here is, and a guard here is one under any name.
TEST_F(OneGuard, TheFlagsHolderIsToldByItsSegmentItsNamespaceAndItsLock) {
    struct {
        const char *what;
        bool squatter;          // a program that is no guard holds key 1 here
        std::string guard_name; // a guard runs here under this name ("": none)
    } cases[] = {
        {"a squatter here, a guard there", true, ""},
        {"a guard here and one there", false, "orvex-e2e"},
        {"a guard here under another name", false, "kitchen-guard"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        Start how;
        if (c.squatter)
            how.command = {SHM_TOOL_BIN, "hold", "1"};
        if (!c.guard_name.empty() && c.guard_name != "orvex-e2e") {
            std::string copy = d.dir + "/" + c.guard_name;
            write_file(copy, read_file(d.binary));
            ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
            d.binary = copy;
        }
        ASSERT_TRUE(daemon_start(d, how));
        pid_t here = -1;
        ASSERT_TRUE(wait_until([&] {
            for (pid_t p : processes_in(d.dir))
                if (c.squatter ? read_file("/proc/" + std::to_string(p) + "/comm") == "shm_tool\n"
                               : p == daemon_processes(d).monitor && daemon_processes(d).timer > 0)
                    here = p;
            return here > 0 &&
                   read_file("/proc/" + std::to_string(here) + "/maps").find("/SYSV00000001 ") !=
                       std::string::npos;
        })) << diagnostics();
        // Another kitchen's guard in an IPC namespace of its own, in the same
        // PID namespace: its flags have the same keys, but are other segments.
        d.binary = ORVEX_E2E_BIN;
        DaemonTest there = daemon_prepare(default_conf);
        ASSERT_TRUE(daemon_enter(d, there.dir, true)) << diagnostics();
        DaemonTest third = daemon_prepare(default_conf); // a directory and link of its own
        EXPECT_FALSE(daemon_enter(d, third.dir, false));
        std::string want =
            c.squatter
                ? "orvex: the window flag for key 1 is attached by pid " +
                      std::to_string(namespace_pid(here)) +
                      " (shm_tool), which is no guard; its segment belongs to uid 0: stop "
                      "that process, then remove the segment (ipcrm -M 1)\n"
                : "orvex: already running (pid " + std::to_string(namespace_pid(here)) + ")\n";
        std::string err = daemon_file(d, "stderr");
        EXPECT_TRUE(ends_with(err, want)) << err << "\nwanted at its end: " << want;
        EXPECT_FALSE(file_exists(third.dir + "/orvex.log"));
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
        EXPECT_TRUE(daemon_finish(there));
        EXPECT_TRUE(daemon_finish(third));
    }
}

// A log of the guard's own in a directory it may not write (a service
// user's log in root's directory): it guards, and says that orvexctl cannot
// ask it, since no socket can be made there.
TEST_F(Startup, ALogOfOursInADirectoryWeMayNotWriteGuardsWithoutTheSocket) {
    prepare();
    uid_t uid = test_uid();
    Start how = as_user(d, uid);
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    std::string log = d.dir + "/orvex.log";
    write_file(log, "");
    ASSERT_EQ(chown(log.c_str(), uid, uid), 0);
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    EXPECT_TRUE(daemon_wait_for(
        d, "stderr", "orvex.sock: Permission denied; orvexctl status cannot ask this guard\n"))
        << diagnostics();
    expect_log("CO Concentration: 3 ppm\n", "CO Concentration: 3.00 ppm\n");
}

using TimerFork = DaemonFixture;

// Sets the soft limit on the processes of `pid`'s user to one (`one`) or
// back up to its hard limit. Done as that user, who may lower it and raise
// it again (root may have no CAP_SYS_RESOURCE, as here).
bool set_process_limit(pid_t pid, uid_t uid, bool one) {
    pid_t child = fork();
    if (child == 0) {
        struct rlimit r;
        if (setgroups(0, nullptr) < 0 || setresgid(uid, uid, uid) < 0 ||
            setresuid(uid, uid, uid) < 0 || prlimit(pid, RLIMIT_NPROC, nullptr, &r) < 0)
            _exit(1);
        r.rlim_cur = one ? 1 : r.rlim_max;
        _exit(prlimit(pid, RLIMIT_NPROC, &r, nullptr) == 0 ? 0 : 1);
    }
    int status;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A timer that cannot be forked again (the guard's user at its process
// limit) is said once, not once per try; meanwhile no timer runs and the
// link is read on; when a fork works again that is said and a timer runs.
TEST_F(TimerFork, ATimerThatCannotBeForkedIsSaidOnceAndSaidWhenItRunsAgain) {
    prepare();
    uid_t uid = test_uid(); // its own: no other process counts against the limit
    Start how = as_user(d, uid);
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.dir.c_str(), uid, uid), 0);
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    Procs before = daemon_processes(d);
    // One process for the user: the monitor's next fork fails (EAGAIN).
    ASSERT_TRUE(set_process_limit(before.monitor, uid, true));
    ASSERT_TRUE(daemon_signal(d, before.timer, SIGKILL));
    ASSERT_TRUE(daemon_wait_for(d, "stderr",
                                "fork: Resource temporarily unavailable\n"
                                "window timer ended (killed by signal 9), not restarted: trying "
                                "again after 1 s, doubling to 30 s; no window opens meanwhile\n"))
        << diagnostics();
    Procs without = daemon_processes(d);
    EXPECT_EQ(without.monitor, before.monitor);
    EXPECT_EQ(without.timer, -1);
    EXPECT_EQ(without.count, 1);
    // Tries go on meanwhile, unsaid; the monitor reads on.
    send_and_settle("CO Concentration: 4 ppm\n", "CO Concentration: 4.00 ppm\n");
    ASSERT_TRUE(set_process_limit(before.monitor, uid, false));
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "window timer restarted after ")) << diagnostics();
    EXPECT_TRUE(wait_until([&] {
        Procs now = daemon_processes(d);
        return now.count == 2 && now.timer > 0;
    })) << diagnostics();
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, "fork: "), 1u) << err;
    EXPECT_EQ(occurrences(err, "window timer restarted after "), 1u) << err;
}

// Reads datagrams until `want` arrives or `ms` pass; returns what came.
std::vector<std::string> receive(int fd, int ms, const std::string &want = "") {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return got;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got.emplace_back(buf, size_t(n));
        if (!want.empty() && !got.empty() && got.back() == want)
            return got;
    }
}

// A datagram socket bound to `path`, as systemd's NOTIFY_SOCKET is; -1 on failure.
int notify_listener(const std::string &path) {
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

TEST_F(Startup, UnderSystemdItSaysReadyAndFeedsTheWatchdogWhileTheLoopRuns) {
    prepare();
    std::string path = d.dir + "/notify";
    int sock = notify_listener(path);
    ASSERT_GE(sock, 0);

    Start how;
    how.env = {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "300000"}};
    ASSERT_TRUE(daemon_start(d, how));
    std::vector<std::string> first = receive(sock, 30000, "READY=1");
    ASSERT_FALSE(first.empty()) << diagnostics();
    EXPECT_EQ(first.back(), "READY=1");
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    EXPECT_EQ(daemon_file(d, "status"), "") << "it stays in the foreground";

    std::vector<std::string> pings = receive(sock, 1000);
    EXPECT_GE(pings.size(), 3u) << "a 300 ms watchdog wants a ping at least every 150 ms";
    for (const std::string &p : pings)
        EXPECT_EQ(p, "WATCHDOG=1");

    pid_t monitor = daemon_processes(d).monitor;
    ASSERT_TRUE(daemon_signal(d, monitor, SIGSTOP));
    // Once it has stopped, whatever it sent before waits in the socket: take
    // all of that, then nothing more may come.
    ASSERT_TRUE(wait_until([&] {
        std::string stat = read_file("/proc/" + std::to_string(monitor) + "/stat");
        return stat.find(") T ") != std::string::npos;
    }));
    char buf[256];
    while (recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    EXPECT_TRUE(receive(sock, 1000).empty()) << "a stopped loop must not be vouched for";
    ASSERT_TRUE(daemon_signal(d, monitor, SIGCONT));
    EXPECT_FALSE(receive(sock, 5000, "WATCHDOG=1").empty());
    // In the foreground it guards as ever.
    expect_log(
        "Kitchen danger\nKitchen danger\n",
        "Kitchen danger (fire) alarm detects CH4!!!\n"
        "Kitchen danger (fire) alarm detects CH4!!!\n"
        "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"Kitchen danger\"\n");
    close(sock);
}

// Under a service manager a device missing at the start (an adapter slower
// than the boot, away at a restart) is a lost link, not a failed start: said,
// retried, the silence mailed, and read once it is there. A device that
// another guard holds is still refused.
TEST_F(Startup, UnderSystemdAMissingDeviceIsALostLinkUntilItComes) {
    prepare(conf_with("SILENCE = 2;"));
    ASSERT_EQ(unlink((d.dir + "/serial0").c_str()), 0);
    std::string path = d.dir + "/notify";
    int sock = notify_listener(path);
    ASSERT_GE(sock, 0);
    Start how;
    how.env = {{"NOTIFY_SOCKET", path}};
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon_start(d, how));
    EXPECT_FALSE(receive(sock, 30000, "READY=1").empty()) << diagnostics();
    ASSERT_TRUE(
        daemon_wait_for(d, "stderr", "serial: cannot open serial0: No such file or directory\n"))
        << diagnostics();
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    auto seen = std::chrono::steady_clock::now();
    EXPECT_EQ(calls()[0][3], "厨房监测中断!!!");
    long said = silence_said(calls()[0][5]);
    EXPECT_EQ(calls()[0][5], "No report from the sensor node for " + std::to_string(said) +
                                 " s, none since start-up.");
    EXPECT_TRUE(silence_fits(said, 2, since, seen));
    EXPECT_EQ(daemon_file(d, "stdout"), "") << "the starter is systemd: no one to tell at once";
    EXPECT_EQ(daemon_processes(d).count, 2) << diagnostics();

    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: serial0 back after ")) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 1 ppm\n"));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", "CO Concentration: 1.00 ppm\n")) << diagnostics();
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
    EXPECT_EQ(calls()[1][3], "厨房监测恢复");

    pid_t monitor = daemon_processes(d).monitor;
    DaemonTest other = daemon_prepare(default_conf);
    char target[256];
    ssize_t n = readlink((d.dir + "/serial0").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    ASSERT_EQ(unlink((other.dir + "/serial0").c_str()), 0);
    ASSERT_EQ(symlink(target, (other.dir + "/serial0").c_str()), 0);
    EXPECT_FALSE(daemon_enter(d, other.dir, true, how));
    EXPECT_NE(
        daemon_file(d, "stderr")
            .find("orvex: already running (pid " + std::to_string(namespace_pid(monitor)) + ")\n"),
        std::string::npos)
        << diagnostics();
    EXPECT_FALSE(file_exists(other.dir + "/orvex.log"));
    EXPECT_TRUE(daemon_finish(other));
    close(sock);
}

} // namespace
