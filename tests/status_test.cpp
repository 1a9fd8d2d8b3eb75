// orvexctl status against the real daemon, in each state: not running,
// watching, the link lost, the node silent; asked without the right; a
// flood of questions; a guard out of descriptors.
#include "daemon_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace {

class Status : public DaemonFixture {
  protected:
    Ran status(bool json = false) {
        std::vector<std::string> argv = {ORVEXCTL_BIN, "status"};
        if (json)
            argv.push_back("--json");
        argv.push_back(d.dir);
        return run_program(argv);
    }
    // Waits until orvexctl says `verdict`.
    bool wait_for_verdict(int verdict) {
        return wait_until([&] { return status().status == verdict; });
    }
};

TEST_F(Status, NoGuardIsNotRunning) {
    prepare();
    Ran r = status();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvexctl: no guard runs in " + d.dir + "\n");
    EXPECT_EQ(r.out, "");
    // A killed guard leaves its socket behind: that is no guard either.
    run();
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; }));
    ASSERT_TRUE(file_exists(d.dir + "/orvex.sock"));
    EXPECT_EQ(status().status, 1);
}

// A break inside a report (its line holds a zero byte) gives no reading:
// status shows the clean reports around it and counts the line.
TEST_F(Status, ALineWithABreakIsNoReadingAndIsCounted) {
    run();
    Ran before = status();
    EXPECT_EQ(before.out.find("line errors:"), std::string::npos) << "none yet\n" << before.out;
    using namespace std::string_literals;
    ASSERT_TRUE(daemon_send(d, "Temperature: 21.5°C\nTemperature: 7\0"
                               "7.88°C\nCO Concentration: 1\0"
                               "20 ppm\nCO Concentration: 3 ppm\n"s));
    ASSERT_TRUE(daemon_wait_for(d, "orvex.log", "CO Concentration: 3.00 ppm\n")) << diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log"), "Temperature: 21.500°C\nCO Concentration: 3.00 ppm\n");
    Ran r = status();
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"room:        21.500°C at ", "CO:          3.00 ppm at ", "line errors: 2, the last "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    nlohmann::json s = nlohmann::json::parse(status(true).out);
    EXPECT_EQ(s["link"]["line_errors"], 2);
    EXPECT_TRUE(s["link"]["last_line_error"].is_string());
    EXPECT_EQ(s["readings"]["temperature"]["text"], "21.500");
    EXPECT_EQ(s["readings"]["co"]["text"], "3.00");
}

TEST_F(Status, AWatchingGuardSaysWhatItSees) {
    run();
    Ran first = status();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("node:        waiting for the first report (silent after 60 s "
                             "without one)\n"),
              std::string::npos)
        << "nothing reports yet\n"
        << first.out;
    ASSERT_TRUE(daemon_send(d, "Temperature: 21.5°C\nCO2 Concentration: 610 ppm\n"
                               "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    struct stat st;
    ASSERT_EQ(stat((d.dir + "/orvex.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "its user and root only";

    Ran r = status();
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"orvex:       watching the kitchen (pid ", "link:        serial0 up since ",
          "node:        reporting, last report ", "room:        21.500°C at ",
          "CO2:         610.00 ppm at ", "danger:      last reported ",
          "thresholds:  temperature 40°C, CO 50 ppm, CO2 900 ppm\n", "window:      3 s; timer pid ",
          "mails:       1 started, 0 not sent since the start;", "mqtt:        off\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    Ran j = status(true);
    EXPECT_EQ(j.status, 0);
    nlohmann::json s = nlohmann::json::parse(j.out);
    Procs p = daemon_processes(d);
    EXPECT_EQ(s["guard"]["pid"], namespace_pid(p.monitor));
    EXPECT_EQ(s["guard"]["watched"], true);
    EXPECT_EQ(s["window"]["timer_pid"], namespace_pid(p.timer));
    EXPECT_EQ(s["readings"]["temperature"]["value"], 21.5);
    EXPECT_EQ(s["readings"]["temperature"]["text"], "21.500");
    EXPECT_EQ(s["readings"]["co2"]["value"], 610);
    EXPECT_EQ(s["readings"]["co2"]["text"], "610.00");
    EXPECT_EQ(s["mails"]["started_today"], 1);
    EXPECT_EQ(s["mails"]["counted_since"], s["guard"]["since"]);
    EXPECT_EQ(s["link"]["state"], "up");
    EXPECT_EQ(s["thresholds"]["co2"], 900);
    EXPECT_TRUE(s["mqtt"].is_null());
    // Without HEARTBEAT and PUSH the answer is what it was before them.
    EXPECT_FALSE(s.contains("heartbeat")) << j.out;
    EXPECT_FALSE(s.contains("push")) << j.out;
    EXPECT_EQ(r.out.find("heartbeat:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("push:"), std::string::npos) << r.out;
}

TEST_F(Status, ALostLinkIsBlind) {
    run();
    daemon_unplug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: lost serial0: ")) << diagnostics();
    ASSERT_TRUE(wait_for_verdict(2));
    Ran r = status();
    EXPECT_NE(r.out.find("orvex:       running, but BLIND"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link:        serial0 LOST since "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("node:        UNHEARD while the link is lost, no report since the start"),
              std::string::npos)
        << r.out;
    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: serial0 back after ")) << diagnostics();
    EXPECT_TRUE(wait_for_verdict(0)) << "watched again";
}

TEST_F(Status, ASilentNodeIsBlind) {
    run(conf_with("SILENCE = 1;"));
    ASSERT_TRUE(wait_for_calls(1)) << "the silence mail" << diagnostics();
    Ran r = status();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("node:        SILENT, last report never"), std::string::npos) << r.out;
    send_and_settle("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
    EXPECT_TRUE(wait_for_verdict(0)) << "a report ends the silence";
}

TEST_F(Status, AskedWithoutTheRightItCannotTell) {
    run();
    // The way to the socket is open to all; the socket itself is not.
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    Ran r = run_program({which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                         ORVEXCTL_BIN, "status", d.dir});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "orvexctl: " + d.dir + "/orvex.sock: Permission denied (ask as root)\n");
    EXPECT_EQ(r.out, "");
}

// Connects to the guard's socket, reads its answer to the end; whether one came.
bool asked(const std::string &path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool got = false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got = true;
    }
    close(fd);
    return got;
}

TEST_F(Status, AFloodOfQuestionsCostsNoReport) {
    run();
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 8; i++)
        flood.emplace_back([&] {
            while (!stop)
                answers += asked(d.dir + "/orvex.sock");
        });
    ASSERT_TRUE(wait_until([&] { return answers > 100; })) << "the flood is on";
    // Reports flow, a line at a time, while the questions keep coming.
    std::string sent, logged;
    bool all_sent = true;
    for (int i = 0; i < 200 && all_sent; i++) {
        std::string value = std::to_string(20 + i % 10) + "." + std::to_string(i % 10);
        std::string line = "CO Concentration: " + value + " ppm\n";
        all_sent = daemon_send(d, line);
        logged += "CO Concentration: " + value + "0 ppm\n";
    }
    bool all_logged =
        wait_until([&] { return daemon_file(d, "orvex.log").size() >= logged.size(); });
    long during = answers;
    stop = true;
    for (std::thread &t : flood)
        t.join();
    EXPECT_TRUE(all_sent);
    EXPECT_TRUE(all_logged) << diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log"), logged) << "every report, once, in order";
    EXPECT_GT(during, 100) << "the questions were answered all along";
    EXPECT_EQ(status().status, 0) << "and it still answers orvexctl";
}

// The lowest descriptor number that process `pid` has free.
int lowest_free_fd(pid_t pid) {
    std::vector<std::string> open = list_dir("/proc/" + std::to_string(pid) + "/fd");
    for (int fd = 0;; fd++)
        if (std::find(open.begin(), open.end(), std::to_string(fd)) == open.end())
            return fd;
}

TEST_F(Status, AGuardOutOfDescriptorsSaysSoOnceAndAnswersAgain) {
    Start how;
    how.env = {{"PIGEON_HANG", "1"}};
    run(default_conf, how);
    std::string storm;
    for (int i = 0; i < 25; i++) // the first only logs, four hang, twenty wait
        storm += "Kitchen danger\n";
    ASSERT_TRUE(daemon_send(d, storm));
    ASSERT_TRUE(wait_for_calls(4)) << diagnostics();
    // One answer while descriptors are plenty: the sanitizers' runtime needs
    // one of its own the first time it checks a type (the answer's), and a
    // guard at its limit has none to spare when an accept gets through
    // between a hung mail's kill and the next mail's start.
    ASSERT_EQ(status().status, 0) << diagnostics();
    // The limit at the lowest free descriptor, with the hung mails' taken
    // (a mail that ends makes room for the next, which takes it again): the
    // next accept fails with EMFILE, as with a low `ulimit -n`.
    pid_t monitor = daemon_processes(d).monitor;
    struct rlimit was, tight;
    ASSERT_EQ(prlimit(monitor, RLIMIT_NOFILE, nullptr, &was), 0);
    tight = {rlim_t(lowest_free_fd(monitor)), was.rlim_max};
    // Below the loop's eight slots, poll() itself would fail (EINVAL).
    ASSERT_GE(tight.rlim_cur, 8u);
    ASSERT_EQ(prlimit(monitor, RLIMIT_NOFILE, &tight, nullptr), 0);
    const std::string failing =
        "orvex.sock: Too many open files; orvexctl status is not answered until this passes\n";
    const std::string again = "orvex.sock: orvexctl status is answered again\n";
    // The question waits in the queue, tried each second, until orvexctl gives up.
    ASSERT_TRUE(wait_until([&] {
        status();
        return daemon_file(d, "stderr").find(failing) != std::string::npos;
    })) << diagnostics();
    send_and_settle("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
    ASSERT_EQ(prlimit(monitor, RLIMIT_NOFILE, &was, nullptr), 0);
    EXPECT_TRUE(wait_for_verdict(0)) << diagnostics();
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, failing), 1u) << "said once, not at each try\n" << err;
    EXPECT_EQ(occurrences(err, again), 1u) << err;
    EXPECT_LT(err.find(failing), err.find(again)) << err;
}

} // namespace
