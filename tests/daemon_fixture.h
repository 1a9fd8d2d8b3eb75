// Test fixture for the real daemon: skips without root, cleans up after.
#ifndef ORVEX_TESTS_DAEMON_FIXTURE_H
#define ORVEX_TESTS_DAEMON_FIXTURE_H

#include "daemon.h"
#include "pigeon_calls.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const std::string default_conf = "global {\n"
                                 "    MAIL = \"cook@example.org\";\n"
                                 "    TEMPERATURE = 40;\n"
                                 "    CO = 50;\n"
                                 "    CO2 = 900;\n"
                                 "}\n";

// The sample configuration with `entry` added to module "global".
inline std::string conf_with(const std::string &entry) {
    std::string c = default_conf;
    return c.insert(c.rfind('}'), "    " + entry + "\n");
}

// The test build's window (orvex-e2e in tests/CMakeLists.txt).
const std::chrono::seconds test_window(ORVEX_E2E_WINDOW);
// How often a run too slow for what it checks is started again.
const int run_attempts = 5;

inline size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// The seconds a silence mail says passed without a report: N of its "No
// report from the sensor node for N s..." (-1: no such text).
inline long silence_said(const std::string &text) {
    const std::string start = "No report from the sensor node for ";
    if (text.compare(0, start.size(), start) != 0)
        return -1;
    return atol(text.c_str() + start.size());
}

// Whether a silence mail's N fits a silence of `setting` seconds that began
// after `since`, its mail seen at `seen`. The guard counts N when its wait
// for the silence ends, which a loaded machine may end late: N is at least
// the setting and at most the whole seconds the test saw pass, so exactly
// the setting when the test saw the mail within a second after it was due.
inline testing::AssertionResult silence_fits(long n, int setting,
                                             std::chrono::steady_clock::time_point since,
                                             std::chrono::steady_clock::time_point seen) {
    long most = long(std::chrono::duration_cast<std::chrono::seconds>(seen - since).count());
    if (n >= setting && n <= most)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the mail says " << n << " s of a " << setting
                                       << " s silence, seen " << most << " s after its start";
}

class DaemonFixture : public testing::Test {
  protected:
    void SetUp() override {
        std::string why = daemon_skip_reason();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { EXPECT_TRUE(daemon_finish(d, HasFailure())); }

    std::string diagnostics() const {
        return "\nstdout: " + daemon_file(d, "stdout") + "\nstderr: " + daemon_file(d, "stderr") +
               "\nstatus: " + daemon_file(d, "status") + "\nlog: " + daemon_file(d, "orvex.log");
    }
    // A working directory whose bin/ holds the recording stand-in pigeon.
    void prepare(const std::string &config = default_conf, bool with_pigeon = true) {
        d = daemon_prepare(config);
        if (with_pigeon) {
            ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (d.dir + "/bin/pigeon").c_str()), 0);
        }
    }
    // Prepares, starts the daemon and waits until it reads the link.
    void run(const std::string &config = default_conf, const Start &how = Start()) {
        prepare(config);
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    }
    // A start whose standard error is the journal, as systemd starts it:
    // JOURNAL_STREAM names the prepared directory's stderr file.
    Start under_journal() {
        std::string path = d.dir + "/stderr";
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        struct stat st = {};
        EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0) << path;
        if (fd >= 0)
            close(fd);
        Start how;
        how.env = {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}};
        return how;
    }
    // Sends the lines and waits until the log holds `log` in full.
    void expect_log(const std::string &lines, const std::string &log) {
        ASSERT_TRUE(daemon_send(d, lines));
        EXPECT_TRUE(wait_until([&] { return daemon_file(d, "orvex.log").size() >= log.size(); }))
            << diagnostics();
        EXPECT_EQ(daemon_file(d, "orvex.log"), log);
    }
    // Sends the lines and waits until the log has taken all of them: the
    // last line must be a report that the log shows as `last_logged`.
    void send_and_settle(const std::string &lines, const std::string &last_logged) {
        size_t before = occurrences(daemon_file(d, "orvex.log"), last_logged);
        ASSERT_TRUE(daemon_send(d, lines));
        EXPECT_TRUE(wait_until([&] {
            return occurrences(daemon_file(d, "orvex.log"), last_logged) > before;
        })) << diagnostics();
    }
    // Starts the prepared daemon and expects the start to fail in front of
    // the starter: exit status 1, standard error ending in `message`,
    // standard output `out`, no log, no daemon process left.
    void expect_refused(const std::string &message, const Start &how = Start(),
                        const std::string &out = "") {
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_for(d, "status", "main ")) << diagnostics();
        // Anything that outlived the starter would be recorded by now.
        EXPECT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
        EXPECT_EQ(daemon_file(d, "status"), "main exit 1\n") << diagnostics();
        std::string err = daemon_file(d, "stderr");
        EXPECT_TRUE(err.size() >= message.size() &&
                    err.compare(err.size() - message.size(), message.size(), message) == 0)
            << "stderr: " << err << "\nwanted at its end: " << message;
        EXPECT_EQ(daemon_file(d, "stdout"), out);
        EXPECT_FALSE(file_exists(d.dir + "/orvex.log"));
        EXPECT_FALSE(file_exists(d.dir + "/orvex.pid")) << "a failed start leaves nothing";
    }
    // "mode=600 uid=0 cuid=0 value=1 id=N" for the window flag's segment of `key`.
    std::string segment(int key) const {
        return in_namespace(d, {SHM_TOOL_BIN, "show", std::to_string(key)});
    }
    int flag(int key) const {
        std::string s = segment(key);
        size_t v = s.find("value=");
        return v == std::string::npos ? -1 : atoi(s.c_str() + v + 6);
    }
    // Waits until the timer has raised the room temperature flag.
    bool wait_for_tick() const {
        return wait_until([&] { return flag(1) == 1; });
    }
    // The window timer ticks a window after the monitor forked it, then a
    // window after each tick was due. A run that has seen what it checks
    // before `since` + n windows, `since` read before it started the daemon,
    // saw it before the n-th tick: a check that holds only between two ticks
    // (a flag still low, a first trigger that mails once) is sound then. A
    // run slower than that (a loaded machine, an emulator) tells nothing of
    // the window and is started again (run_attempts).
    static bool before_tick(std::chrono::steady_clock::time_point since, int n = 1) {
        return std::chrono::steady_clock::now() < since + n * test_window;
    }
    Calls calls() const { return pigeon_calls(d.dir + "/pigeon.calls"); }
    bool wait_for_calls(size_t n) const {
        return wait_until([&] { return calls().size() >= n; });
    }

    DaemonTest d;
};

#endif
