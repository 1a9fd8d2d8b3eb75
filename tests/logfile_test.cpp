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

// Standard error goes to a pipe, which no file size limit cuts short. The
// log holds `before` when it is opened.
template <typename F> Logged on_a_log(F &&f, const std::string &before = "") {
    std::string dir = make_temp_dir(), path = dir + "/orvex.log";
    if (!before.empty())
        write_file(path, before);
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

// What a power cut leaves at the log's end: a size that reached the disk
// before its data (NUL bytes), a line torn in a character. At start it is
// cut back to the last whole line, said once, and the first line of the
// new start stands on a line of its own.
TEST(Logfile, AnUnfinishedEndIsCutBackToTheLastWholeLineAtStart) {
    using namespace std::string_literals;
    const std::string whole = "Temperature: 21.500°C\nCO Concentration: 3.00 ppm\n";
    const std::string said = ": cut back to its last whole line, the end of a write that did "
                             "not finish (a power cut): ";
    struct Case {
        const char *what;
        std::string before, kept, told; // told: after "NAME" + said; "" when nothing is
    } cases[] = {
        {"whole", whole, whole, ""},
        {"empty", "", "", ""},
        {"a carriage return before its line feed", "a\r\n", "a\r\n", ""},
        {"NUL bytes after whole lines", whole + std::string(1054, '\0'), whole, "1054 NUL bytes"},
        {"a line torn in a character", whole + "请注意室内温度\xe6", whole,
         "\"请注意室内温度\\xe6\""},
        {"a torn line and NUL bytes", whole + "Temperat" + std::string(172, '\0'), whole,
         "\"Temperat\" and 172 NUL bytes"},
        {"NUL bytes inside the torn line", whole + "ab\0\0cd\0\0"s, whole,
         "\"ab\\x00\\x00cd\" and 2 NUL bytes"},
        {"a long torn line", whole + std::string(200, 'x'), whole,
         "\"" + std::string(60, 'x') + "\" (200 bytes)"},
        {"no line feed at all", "Temperat", "", "\"Temperat\""},
        {"nothing but NUL bytes", std::string(4096, '\0'), "", "4096 NUL bytes"},
        {"NUL bytes over more than one read back", whole + std::string(200000, '\0'), whole,
         "200000 NUL bytes"},
        {"one NUL byte", whole + std::string(1, '\0'), whole, "1 NUL byte"},
        {"NUL bytes before the torn text", whole + std::string(172, '\0') + "Temperat", whole,
         "172 NUL bytes, then \"Temperat\""},
        {"NUL bytes before and after it", whole + "\0"s + "CO Conc" + std::string(3, '\0'), whole,
         "1 NUL byte, then \"CO Conc\" and 3 NUL bytes"},
        {"NUL bytes before a long torn text",
         whole + std::string(1054, '\0') + std::string(200, 'x'), whole,
         "1054 NUL bytes, then \"" + std::string(60, 'x') + "\" (200 bytes)"},
        {"a line feed among NUL bytes", whole + std::string(3, '\0') + "\n" + std::string(5, '\0'),
         whole + std::string(3, '\0') + "\n", "5 NUL bytes"},
    };
    for (const Case &c : cases) {
        long cut = -2;
        bool synced = false;
        Logged got = on_a_log(
            [&](const std::string &path) {
                logfile_sync(); // nothing of a log before this one waits
                cut = logfile_mend(path.c_str());
                synced = !logfile_unsynced();
                write_now("Temperature: 22.000°C\n");
            },
            c.before);
        EXPECT_EQ(cut, long(c.before.size() - c.kept.size())) << c.what;
        EXPECT_TRUE(synced) << c.what << ": the cut is on the disk before anything is appended";
        EXPECT_EQ(got.log, c.kept + "Temperature: 22.000°C\n") << c.what;
        EXPECT_EQ(got.err,
                  c.told.empty() ? "" : got.err.substr(0, got.err.find(':')) + said + c.told + "\n")
            << c.what;
    }
}

// A hole at the end (it reads as NUL bytes) is cut without being read: a
// start never waits for gigabytes of NUL bytes to go by.
TEST(Logfile, AHoleAtTheEndIsCutWithoutReadingIt) {
    const std::string whole = "Temperature: 21.500°C\n";
    long cut = -2;
    Logged got = on_a_log(
        [&](const std::string &path) {
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_EQ(ftruncate(fd, off_t(whole.size()) + (off_t(64) << 30)), 0); // 64 GiB more
            close(fd);
            cut = logfile_mend(path.c_str()); // 64 GiB read would take minutes
        },
        whole);
    EXPECT_EQ(cut, off_t(64) << 30);
    EXPECT_EQ(got.log, whole);
}

// The lines of an alert reach the disk before its mail can start; the
// readings wait for their deadline, and a synced log sets none.
TEST(Logfile, ReadingsAreSyncedOnTheirDeadlineAndNothingWaitsAtRest) {
    using std::chrono::seconds;
    const std::chrono::steady_clock::time_point t0{seconds(1000)};
    bool at_rest = false, unsynced_after_write = false, synced_on_time = false;
    int first_wait = -2, later_wait = -2, rest_wait = -2;
    bool early = false;
    on_a_log([&](const std::string &) {
        logfile_sync();
        at_rest = logfile_sync_ms(t0) == -1;
        write_now("Temperature: 21.500°C\n");
        unsynced_after_write = logfile_unsynced();
        logfile_sync_turn(t0); // the first turn that finds it: the deadline is set
        first_wait = logfile_sync_ms(t0);
        write_now("Temperature: 21.600°C\n"); // later lines keep the first one's deadline
        logfile_sync_turn(t0 + seconds(3));
        later_wait = logfile_sync_ms(t0 + seconds(3));
        early = logfile_unsynced();
        logfile_sync_turn(t0 + seconds(log_sync_seconds));
        synced_on_time = !logfile_unsynced();
        rest_wait = logfile_sync_ms(t0 + seconds(log_sync_seconds));
    });
    EXPECT_TRUE(at_rest);
    EXPECT_TRUE(unsynced_after_write);
    EXPECT_EQ(first_wait, log_sync_seconds * 1000);
    EXPECT_EQ(later_wait, (log_sync_seconds - 3) * 1000);
    EXPECT_TRUE(early) << "not synced before its deadline";
    EXPECT_TRUE(synced_on_time);
    EXPECT_EQ(rest_wait, -1) << "no wake-up once all is on the disk";
}

// A log on a pipe has nothing to sync: it never waits for a deadline.
TEST(Logfile, ALogThatCannotBeSyncedNeverWaits) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(dup2(p[1], STDOUT_FILENO), 0);
    write_now("Temperature: 21.500°C\n");
    bool synced = logfile_sync();
    bool unsynced = logfile_unsynced();
    write_now("Temperature: 21.600°C\n");
    int wait = logfile_sync_ms(std::chrono::steady_clock::now());
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[0]);
    close(p[1]);
    EXPECT_TRUE(synced);
    EXPECT_FALSE(unsynced);
    EXPECT_EQ(wait, -1);
}

} // namespace
