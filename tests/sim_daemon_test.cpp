// The node simulator against the real daemon, and the demo's mailbox.
#include "daemon_fixture.h"
#include "sim/sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <mutex>
#include <optional>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace {

pid_t start(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    return pid;
}

class Simulator : public DaemonFixture {
  protected:
    void TearDown() override {
        if (sim > 0) {
            kill(sim, SIGKILL);
            waitpid(sim, nullptr, 0);
        }
        DaemonFixture::TearDown();
    }
    pid_t sim = -1;
};

// The link is a serial port to whoever may use one: group dialout, 0660.
TEST_F(Simulator, TheLinkIsOpenToItsGroupAsASerialPortIs) {
    std::string dir = make_temp_dir();
    struct group *dialout = getgrnam("dialout");
    if (dialout == nullptr)
        GTEST_SKIP() << "no group dialout here";
    sim = start({SIM_BIN, "--link", dir + "/link", "--duration", "5"});
    ASSERT_TRUE(wait_until([&] { return file_exists(dir + "/link"); }));
    struct stat st;
    ASSERT_EQ(stat((dir + "/link").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, dialout->gr_gid);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    sim = -1;
    // A group that is not there is a mistake, said at once.
    pid_t bad = start({SIM_BIN, "--link", dir + "/link", "--group", "no-such-group"});
    int status;
    ASSERT_EQ(waitpid(bad, &status, 0), bad);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    remove_tree(dir);
}

// A replay ends only once its reader has taken every line: 100 runs, every
// line of each, with a plain reader and nothing else.
TEST(SimReplay, EveryLineReachesTheReaderBeforeTheLinkCloses) {
    std::string dir = make_temp_dir();
    std::string lines;
    for (int i = 0; i < 10; i++)
        lines += "CO Concentration: " + std::to_string(i) + " ppm\n";
    write_file(dir + "/replay", lines);
    std::atomic<int> complete{0};
    std::mutex said_lock;
    std::string said; // what went wrong in the runs that did not get every line
    auto say = [&](int worker, int run, const std::string &what) {
        std::lock_guard<std::mutex> hold(said_lock);
        said +=
            "worker " + std::to_string(worker) + " run " + std::to_string(run) + ": " + what + "\n";
    };
    auto runs = [&](int worker) {
        for (int run = 0; run < 25; run++) {
            std::string link = dir + "/link" + std::to_string(worker);
            pid_t sim =
                start({SIM_BIN, "--link", link, "--replay", dir + "/replay", "--rate", "1000"});
            if (sim <= 0) {
                say(worker, run, "the simulator did not start");
                return;
            }
            if (!wait_until([&] { return file_exists(link); })) {
                int status = 0;
                pid_t ended = waitpid(sim, &status, WNOHANG);
                say(worker, run,
                    ended == sim
                        ? "no link; the simulator ended with status " + std::to_string(status)
                        : "no link within 30 s; the simulator still runs");
                kill(sim, SIGKILL);
                waitpid(sim, nullptr, 0);
                return;
            }
            int fd = open(link.c_str(), O_RDONLY | O_NOCTTY);
            std::string got;
            char buf[512];
            ssize_t n;
            // The link's end: EIO, once the simulator has closed its side.
            while (fd >= 0 && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
                if (n > 0)
                    got.append(buf, size_t(n));
            if (fd >= 0)
                close(fd);
            waitpid(sim, nullptr, 0);
            complete += got == lines;
            if (got != lines)
                say(worker, run,
                    "got " + std::to_string(got.size()) + " of " + std::to_string(lines.size()) +
                        " bytes");
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back(runs, w);
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(complete.load(), 100) << "runs in which the reader got every line\n" << said;
    remove_tree(dir);
}

// What stands at PATH, as lstat and readlink see it: "" when nothing does.
std::string what_stands(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return "";
    if (!S_ISLNK(st.st_mode))
        return "file: " + read_file(path);
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return "link: " + std::string(buf, size_t(n > 0 ? n : 0));
}

// The simulator never destroys what it did not make: on a board --link
// /dev/serial0 finds udev's link to the UART. Only its own link left by a
// killed run (to a pty that is gone) is taken away, and said; every refusal
// names the path, leaves it as it was and exits 1.
TEST(SimLink, WhatStandsAtThePathIsLeftAloneButAStaleLinkOfItsOwn) {
    std::string dir = make_temp_dir();
    write_file(dir + "/nothing", ""); // an empty replay: the run ends at once
    int master, slave;
    char live[PATH_MAX];
    ASSERT_EQ(openpty(&master, &slave, live, nullptr, nullptr), 0);
    std::string gone;
    for (int n = 9999; gone.empty() && n > 0; n--)
        if (access(("/dev/pts/" + std::to_string(n)).c_str(), F_OK) < 0)
            gone = "/dev/pts/" + std::to_string(n);
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        int status;
        std::string said;
    } cases[] = {
        {"nothing", [](const std::string &) {}, 0, ""},
        {"udev's link to the UART", [](const std::string &p) { symlink("ttyS0", p.c_str()); }, 1,
         " is a link to ttyS0, not one of the simulator's; not replacing it"},
        {"a file", [](const std::string &p) { write_file(p, "mine"); }, 1,
         " exists and is not a link; not replacing it"},
        {"a link to a pty in use", [&](const std::string &p) { symlink(live, p.c_str()); }, 1,
         std::string(" is a link to ") + live + ", a terminal in use"},
        {"a stale link of a killed run",
         [&](const std::string &p) { symlink(gone.c_str(), p.c_str()); }, 0,
         "orvex-node-sim: replaced "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/serial0", err = dir + "/stderr";
        unlink(path.c_str());
        c.make(path);
        std::string before = what_stands(path);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string replay = dir + "/nothing";
        const char *argv[] = {SIM_BIN, "--link", path.c_str(), "--replay", replay.c_str(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, SIM_BIN, &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
        std::string said = read_file(err);
        if (c.said.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        if (c.status != 0) {
            EXPECT_NE(said.find(path), std::string::npos) << "the message names the path: " << said;
            EXPECT_EQ(what_stands(path), before) << "a refusal leaves the path as it was";
        } else {
            EXPECT_EQ(what_stands(path), "") << "the simulator removes its own link at its end";
        }
    }
    close(master);
    close(slave);
    remove_tree(dir);
}

TEST_F(Simulator, AFireIsLoggedWarnedAboutAndMailed) {
    prepare();
    ASSERT_EQ(unlink((d.dir + "/serial0").c_str()), 0); // the simulator makes its own
    // 40 scenario seconds in 4 real ones.
    sim = start({SIM_BIN, "--link", d.dir + "/serial0", "--scenario", "fire", "--speed", "10",
                 "--duration", "3.95", "--seed", "7"});
    ASSERT_GT(sim, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/serial0"); }));
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    int status;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    sim = -1;
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(file_exists(d.dir + "/serial0")) << "the simulator removes its link";

    // What the node sent in those 40 seconds, as the log shows it, in order.
    std::mt19937 noise(7);
    std::vector<std::string> expected;
    std::string second_hot; // the report that triggers the first alert
    int hot = 0;
    for (int t = 0; t < 40; t++) {
        for (const std::string &line : scenario_reports("fire", t, noise)) {
            float v;
            if (sscanf(line.c_str(), "Temperature: %f", &v) == 1) {
                char logged[64];
                snprintf(logged, sizeof logged, "Temperature: %.3f°C\n", double(v));
                expected.push_back(logged);
                if (v >= 40 && ++hot == 2)
                    second_hot = line;
            } else if (line.find("Kitchen danger") != std::string::npos) {
                expected.push_back("Kitchen danger (fire) alarm detects CH4!!!\n");
            }
        }
    }
    // The first line the log lacks, in that order ("" once it has all).
    // The whole sequence is waited for: a reading of the last second may
    // have been logged before too.
    auto missing = [&](const std::string &log) {
        size_t at = 0;
        for (const std::string &line : expected) {
            at = log.find(line, at);
            if (at == std::string::npos)
                return line;
            at += line.size();
        }
        return std::string();
    };
    EXPECT_TRUE(wait_until([&] { return missing(daemon_file(d, "orvex.log")).empty(); }))
        << "missing or out of order: " << missing(daemon_file(d, "orvex.log")) << diagnostics();
    std::string log = daemon_file(d, "orvex.log");
    EXPECT_NE(log.find("请注意室内温度"), std::string::npos);

    // The first alert at the second hot reading, then a mail for each danger
    // report after the first (five), and window mails when the timer allows.
    // A mail command records its call once it runs, after the log line.
    auto dangers = [&] {
        size_t n = 0;
        for (const auto &call : calls())
            n += call == mail_args("cook@example.org", "Kitchen danger! CH4 detected");
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return dangers() >= 5; })) << diagnostics();
    Calls got = calls();
    ASSERT_GE(got.size(), 6u) << diagnostics();
    // The log has the guard's order; mails started in one turn (a backlog
    // read at once) may record their calls in either.
    size_t first = log.find("pigeon -r ");
    ASSERT_NE(first, std::string::npos);
    std::string hot_text = second_hot.substr(0, second_hot.find('\n'));
    std::string first_mail = log.substr(first, log.find('\n', first) - first);
    EXPECT_EQ(first_mail, "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"" +
                              hot_text + "\"");
    EXPECT_NE(std::find(got.begin(), got.end(), mail_args("cook@example.org", second_hot)),
              got.end());
    EXPECT_EQ(dangers(), 5u);
}

// Sets environment variables for one test and puts them back after it: the
// daemons later tests start inherit our environment.
class ScopedEnv {
  public:
    void set(const char *name, const std::string &value) {
        const char *old = getenv(name);
        saved.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(Outbox, KeepsEachMailInAMailboxAndFeedsOneLinePerMail) {
    std::string dir = make_temp_dir();
    std::string box = dir + "/outbox.mbox", feed = dir + "/feed";
    ScopedEnv env;
    env.set("PIGEON_SENDMAIL", OUTBOX_BIN);
    env.set("PIGEON_OUTBOX", box);
    env.set("PIGEON_OUTBOX_FEED", feed);
    const std::string texts[] = {"Temperature: 45.2°C", "From the kitchen: danger"};
    for (const std::string &text : texts) {
        pid_t p = start(
            {PIGEON_BIN, "-r", "cook@example.org", "-s", "厨房危险(火灾)报警!!!", "-t", text});
        int status;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_EQ(status, 0);
    }
    std::string mbox = read_file(box);
    EXPECT_EQ(mbox.rfind("From orvex-outbox ", 0), 0u);
    EXPECT_EQ(occurrences(mbox, "\nFrom orvex-outbox "), 1u);
    EXPECT_EQ(mbox.find('\r'), std::string::npos);
    std::string lines = read_file(feed);
    EXPECT_NE(lines.find("  厨房危险(火灾)报警!!!  Temperature: 45.2°C\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("  厨房危险(火灾)报警!!!  From the kitchen: danger\n"), std::string::npos)
        << lines;
    remove_tree(dir);
}

} // namespace
