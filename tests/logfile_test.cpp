// The log writer in process: lines held for one read of the link go out in
// one write(2), in order; a write that goes out in part is cut back to its
// last whole line, and the lost lines are counted right.
#include "orvex/logfile.h"
#include "orvex/orvex.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The write(2) calls this process has made so far.
long writes_so_far() {
    std::string io = read_file("/proc/self/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : atol(io.c_str() + at + 7);
}

void add(const char *line) { logfile_add(line, strlen(line)); }
bool write_now(const char *line) { return logfile_write(line, strlen(line)); }

// Standard output on a log file of the test's own, as start-up sets it up,
// for the length of `f`: gtest's own output must not land in the log.
struct Logged {
    std::string log, err;
};

// Standard error goes to a pipe, which no file size limit cuts short.
template <typename F> Logged on_a_log(F &&f) {
    std::string dir = make_temp_dir(), path = dir + "/orvex.log";
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO), err[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC | O_NONBLOCK) == 0 && dup2(err[1], STDERR_FILENO) >= 0 &&
        redirect_stdout_to_file(path.c_str()) == 0)
        f(path);
    logfile_flush();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    close(err[1]);
    Logged got = {read_file(path), ""};
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        got.err.append(buf, size_t(n));
    close(err[0]);
    remove_tree(dir);
    return got;
}

TEST(Logfile, HeldLinesGoOutInOneWriteInOrderAndAMailLineTakesThemAlong) {
    ASSERT_GE(writes_so_far(), 0) << "no /proc/self/io here";
    std::string held_early, after_mail, after_flush, after_one, rest;
    long mail_writes = 0, flush_writes = 0;
    bool mail_ok = false, flush_ok = false;
    Logged got = on_a_log([&](const std::string &path) {
        logfile_hold();
        add("Temperature: 21.500°C\n");
        add("CO2 Concentration: 610.00 ppm\n");
        add("\n");
        held_early = read_file(path);
        // A mail's command line goes out at once, after what the read
        // logged so far, in the same write(2): pigeon starts after both.
        long before = writes_so_far();
        mail_ok = write_now("pigeon -r \"cook@example.org\" -s \"x\" -t \"y\"\n");
        mail_writes = writes_so_far() - before;
        after_mail = read_file(path);
        // Still holding for the rest of the read.
        for (int i = 0; i < 1000; i++) {
            std::string line = "CO Concentration: " + std::to_string(i) + ".00 ppm\n";
            add(line.c_str());
            rest += line;
        }
        before = writes_so_far();
        flush_ok = logfile_flush();
        flush_writes = writes_so_far() - before;
        after_flush = read_file(path);
        // Outside a read every line goes out as it comes.
        add("Onboard temperature 27.43°C 81.37°F\n");
        after_one = read_file(path);
    });
    const std::string first = "Temperature: 21.500°C\nCO2 Concentration: 610.00 ppm\n\n"
                              "pigeon -r \"cook@example.org\" -s \"x\" -t \"y\"\n";
    EXPECT_EQ(held_early, "") << "held until the read is processed";
    EXPECT_TRUE(mail_ok);
    EXPECT_EQ(mail_writes, 1);
    EXPECT_EQ(after_mail, first);
    EXPECT_TRUE(flush_ok);
    EXPECT_EQ(flush_writes, 1);
    EXPECT_EQ(after_flush, first + rest);
    EXPECT_EQ(after_one, first + rest + "Onboard temperature 27.43°C 81.37°F\n");
    EXPECT_EQ(got.err, "");
}

TEST(Logfile, MoreThanCanBeHeldStillGoesOutWholeAndInOrder) {
    std::string all;
    bool ok = false;
    Logged got = on_a_log([&](const std::string &) {
        logfile_hold();
        for (int i = 0; all.size() < 200 * 1024; i++) {
            std::string line = "CO Concentration: " + std::to_string(i) + ".00 ppm\n";
            add(line.c_str());
            all += line;
        }
        std::string huge(100 * 1024, 'x'); // a line longer than what is held
        huge += "\n";
        add(huge.c_str());
        all += huge;
        add("\n");
        all += "\n";
        ok = logfile_flush();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.log, all);
    EXPECT_EQ(got.err, "");
}

// A file size limit stops a write of held lines partway: what went out of
// the line it stopped in is taken back, the lines before it stay, and that
// line and every one after it count as lost, said once each way.
TEST(Logfile, AWriteThatGoesOutInPartIsCutBackToItsLastWholeLine) {
    const std::string lines[] = {"Temperature: 21.500°C\n", "CO2 Concentration: 610.00 ppm\n", "\n",
                                 "CO Concentration: 2.50 ppm\n",
                                 "Onboard temperature 27.43°C 81.37°F\n"};
    struct Case {
        size_t limit;    // bytes the file may hold
        size_t kept;     // lines of the batch that stay
        const char *why; // where the limit falls
    };
    size_t end[5];
    for (size_t i = 0, at = 0; i < 5; i++)
        end[i] = at += lines[i].size();
    const Case cases[] = {
        {0, 0, "nothing fits"},
        {5, 0, "in the first line"},
        {end[1], 2, "at the end of a line"},
        {end[1] + 1, 3, "after the empty line"},
        {end[3] + 10, 4, "in the last line"},
    };
    signal(SIGXFSZ, SIG_IGN); // EFBIG instead
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        bool flushed = true, mail_line = true, again = false, failing = false, over = false;
        std::string during, name;
        Logged got = on_a_log([&](const std::string &path) {
            name = path;
            struct rlimit small = {rlim_t(c.limit), old.rlim_max};
            setrlimit(RLIMIT_FSIZE, &small);
            logfile_hold();
            for (const std::string &l : lines)
                add(l.c_str());
            flushed = logfile_flush();
            // Lost as well while the file is full: a line of its own.
            mail_line = write_now("mail not sent: pigeon exited with status 1\n");
            // Blind to the heartbeat while it fails, seeing again once a line goes out.
            failing = logfile_failing();
            setrlimit(RLIMIT_FSIZE, &old);
            during = read_file(path);
            again = write_now("CO Concentration: 3.00 ppm\n");
            over = !logfile_failing();
        });
        std::string kept;
        for (size_t i = 0; i < c.kept; i++)
            kept += lines[i];
        EXPECT_FALSE(flushed);
        EXPECT_FALSE(mail_line);
        EXPECT_TRUE(again);
        EXPECT_TRUE(failing);
        EXPECT_TRUE(over);
        EXPECT_EQ(during, kept);
        EXPECT_EQ(got.log, kept + "CO Concentration: 3.00 ppm\n");
        EXPECT_EQ(got.err, name + ": cannot write: File too large; log lines are being lost\n" +
                               name + ": writing again after " + std::to_string(5 - c.kept + 1) +
                               " lost lines\n");
    }
    signal(SIGXFSZ, SIG_DFL);
}

} // namespace
