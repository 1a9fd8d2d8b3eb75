// Faults nobody named, against the real daemon: a full disk under the log,
// a configuration swapped while it is read.
#include "daemon_fixture.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Faults = DaemonFixture;

// A CO reading of cents/100 ppm, below the threshold: no warnings, no mails.
std::string co_value(int cents) {
    char text[16];
    snprintf(text, sizeof text, "%d.%02d", cents / 100, cents % 100);
    return text;
}
std::string co_line(int cents) { return "CO Concentration: " + co_value(cents) + " ppm\n"; }
std::string co_logged(int cents) { return co_line(cents); }

// orvex.log on a 64 KiB file system of its own, in the daemon's mount
// namespace: it fills up, lines are lost and said, space comes back, and no
// line is ever cut or glued to another.
TEST_F(Faults, AFullDiskLosesLinesSaidOnceAndNeverCutsOne) {
    prepare();
    ASSERT_EQ(mkdir((d.dir + "/small").c_str(), 0755), 0);
    std::string mount = which("mount");
    ASSERT_FALSE(mount.empty());
    Start how;
    how.wrapper = {"/bin/sh", "-c",
                   mount +
                       " -t tmpfs -o size=64k tmpfs \"$0/small\" && : >\"$0/small/log\" && "
                       ": >\"$0/orvex.log\" && " +
                       mount + " --bind \"$0/small/log\" \"$0/orvex.log\" && exec \"$1\"",
                   d.dir};
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    // The files as the daemon sees them, through its mount namespace.
    std::string root = "/proc/" + std::to_string(daemon_processes(d).monitor) + "/root" + d.dir;
    auto log = [&] { return read_file(root + "/orvex.log"); };

    std::string before;
    for (int i = 0; i < 10; i++)
        before += co_line(1000 + i);
    ASSERT_TRUE(daemon_send(d, before));
    ASSERT_TRUE(wait_until([&] { return log().find(co_logged(1009)) != std::string::npos; }));

    // Fill the file system; what is left is the rest of the log's last page.
    int filler = open((root + "/small/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    std::string chunk(4096, 'x');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(filler);

    // Enough lines to fill that page and lose the rest; the danger pair mails,
    // and pigeon's record (beside the log) says that every line was read.
    const int full_lines = 300;
    std::string during;
    for (int i = 0; i < full_lines; i++)
        during += co_line(2000 + i);
    ASSERT_TRUE(daemon_send(d, during + "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    ASSERT_TRUE(daemon_wait_for(
        d, "stderr",
        "orvex.log: cannot write: No space left on device; log lines are being lost\n"))
        << diagnostics();

    ASSERT_EQ(unlink((root + "/small/filler").c_str()), 0);
    std::string after;
    for (int i = 0; i < 20; i++)
        after += co_line(3000 + i);
    ASSERT_TRUE(daemon_send(d, after));
    ASSERT_TRUE(wait_until([&] { return log().find(co_logged(3019)) != std::string::npos; }))
        << diagnostics();

    std::string text = log();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Every line whole: one of the lines the daemon writes, nothing glued.
    static const std::regex line_kinds(
        "CO Concentration: [0-9]+\\.[0-9]{2} ppm|Kitchen danger \\(fire\\) alarm detects CH4!!!|"
        "pigeon -r \"cook@example\\.org\" -s \"厨房危险\\(火灾\\)报警!!!\" -t \"Kitchen danger\"");
    size_t kept = 0; // lines of the full phase that made it
    for (size_t p = 0, e; p < text.size(); p = e + 1) {
        e = text.find('\n', p);
        std::string line = text.substr(p, e - p);
        EXPECT_TRUE(std::regex_match(line, line_kinds)) << "a cut or glued line: " << line;
        kept +=
            line.rfind("CO Concentration: 2", 0) == 0 || line.find("Kitchen") != std::string::npos;
    }
    for (int i = 0; i < 20; i++)
        EXPECT_NE(text.find(co_logged(3000 + i)), std::string::npos) << "lost after the recovery";
    EXPECT_GT(kept, 0u) << "the page's rest should have taken some";
    // Said once each way, and the count is true: kept + lost = all of them.
    // The return is said just after the write that worked: waited for.
    const std::regex again("orvex.log: writing again after ([0-9]+) lost lines\n");
    std::string err;
    std::smatch m;
    ASSERT_TRUE(wait_until([&] {
        err = daemon_file(d, "stderr");
        return std::regex_search(err, m, again);
    })) << err;
    EXPECT_EQ(occurrences(err, "cannot write"), 1u) << err;
    EXPECT_EQ(kept + std::stoul(m[1]), size_t(full_lines) + 3)
        << "300 readings, 2 danger lines, 1 mail";
    EXPECT_EQ(daemon_processes(d).count, 2);
}

// orvex.conf is opened once, and what is checked is what is read: a FIFO
// swapped in the moment the file is opened changes nothing.
TEST_F(Faults, TheConfigurationIsOpenedOnceAndReadFromTheCheckedFile) {
    prepare();
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, d.dir.c_str(), IN_OPEN), 0);
    std::string fifo = d.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<int> opens{0};
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
        while (!stop) {
            ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t i = 0; i < n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(buf + i);
                if (e->len > 0 && std::string(e->name) == "orvex.conf" && opens++ == 0)
                    rename(fifo.c_str(), (d.dir + "/orvex.conf").c_str());
                i += ssize_t(sizeof *e + e->len);
            }
        }
    });
    ASSERT_TRUE(daemon_start(d));
    bool ready = daemon_wait_ready(d);
    stop = true;
    close(open(d.dir.c_str(), O_RDONLY)); // one more event wakes the reader
    swapper.join();
    close(watch);
    ASSERT_TRUE(ready) << "the swapped-in FIFO must not hang the start" << diagnostics();
    EXPECT_EQ(opens.load(), 1) << "one open of orvex.conf";
    expect_log(co_line(1), co_logged(1));
}

} // namespace
