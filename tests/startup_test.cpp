// The real daemon's start-up: one guard per link, and systemd's
// notification protocol.
#include "daemon_fixture.h"

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    ASSERT_TRUE(daemon_start(d, how));
    EXPECT_FALSE(receive(sock, 30000, "READY=1").empty()) << diagnostics();
    ASSERT_TRUE(
        daemon_wait_for(d, "stderr", "serial: cannot open serial0: No such file or directory\n"))
        << diagnostics();
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    EXPECT_EQ(calls()[0][3], "厨房监测中断!!!");
    EXPECT_EQ(calls()[0][5], "No report from the sensor node for 2 s, none since start-up.");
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
