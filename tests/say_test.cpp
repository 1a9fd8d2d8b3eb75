// Tests for say: a line on standard error, prefixed only where the journal reads it.
#include "say/say.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the messages said write to standard error, moved to a file for the
// while; `journal`: JOURNAL_STREAM names that file, as systemd would.
std::string said(bool journal, const std::function<void()> &what) {
    std::string dir = make_temp_dir(), path = dir + "/stderr";
    // Descriptor 2 itself is redirected, which catches output however it is written; the copy in
    // saved is what brings the real one back.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    // JOURNAL_STREAM holds the device and inode number of the journal's stream, joined by a colon,
    // so the file's own pair makes it pass for the journal.
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (journal)
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
    else
        setenv("JOURNAL_STREAM", "1:2", 1); // another stream: ours was redirected since
    // Called after each change of the variable and of standard error, so that nothing say
    // remembers from before carries over.
    say_reset();
    what();
    dup2(saved, STDERR_FILENO);
    close(saved);
    unsetenv("JOURNAL_STREAM");
    say_reset();
    std::string text = read_file(path);
    remove_tree(dir);
    return text;
}

void every_level() {
    say_error("serial: lost %s: %s", "/dev/serial0", "end of file");
    // Ends in a newline where the others do not; the expected output shows one line for each all
    // the same.
    say_warning("orvex.conf: unknown key %s in module global is ignored\n", "SILENSE");
    say_info("mqtt: connected to %s", "127.0.0.1:1883");
    // Set right before say_errno, as any call in between could change errno.
    errno = EACCES;
    say_errno("open");
}

} // namespace

// The numbers are syslog priorities: 3 for an error, 4 for a warning, 6 for information. say_errno
// counts as an error.
TEST(Say, TheJournalGetsEachLinesPriorityAndEverythingElseTheTextAlone) {
    EXPECT_EQ(said(true, every_level), "<3>serial: lost /dev/serial0: end of file\n"
                                       "<4>orvex.conf: unknown key SILENSE in module global is "
                                       "ignored\n"
                                       "<6>mqtt: connected to 127.0.0.1:1883\n"
                                       "<3>open: Permission denied\n");
    EXPECT_EQ(said(false, every_level), "serial: lost /dev/serial0: end of file\n"
                                        "orvex.conf: unknown key SILENSE in module global is "
                                        "ignored\n"
                                        "mqtt: connected to 127.0.0.1:1883\n"
                                        "open: Permission denied\n");
}

TEST(Say, EachLineOfAMessageOfSeveralGetsThePrefix) {
    auto usage = [] { say_error("pigeon: %s\n%s", "no -r", "usage: pigeon -r ADDRESS\n"); };
    EXPECT_EQ(said(true, usage), "<3>pigeon: no -r\n<3>usage: pigeon -r ADDRESS\n");
    EXPECT_EQ(said(false, usage), "pigeon: no -r\nusage: pigeon -r ADDRESS\n");
    // An empty message still gives a line, with its prefix.
    EXPECT_EQ(said(true, [] { say_info("%s", ""); }), "<6>\n");
}

TEST(Say, ALineTooLongIsCutButStaysOneLine) {
    std::string long_text(5000, 'x');
    std::string out = said(false, [&] { say_warning("%s", long_text.c_str()); });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // The first newline is also the last byte, so the cut neither loses it nor leaves a second
    // one.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_LT(out.size(), long_text.size());
}
