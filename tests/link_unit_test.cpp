// The link's watch with time as a parameter: the back-off of its reopens
// and the silence alarm, on a clock of the test's own.
#include "orvex/link.h"
#include "orvex/settings.h"
#include "orvex/summary.h"
#include "recorder.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const steady::time_point t0 = steady::time_point(seconds(1000));

// A turn's time at `t`; `wall` only where a case looks at the calendar.
Now at(steady::time_point t, time_t wall = 0) { return {t, wall}; }

TEST(LinkWatch, ReopenTriesBackOffFromOneSecondToThirty) {
    LinkWatch w = link_watch(open("/dev/null", O_RDONLY), at(t0));
    LineBuffer rx = {};
    rx.index = 5;
    testing::internal::CaptureStderr();
    link_lost(w, rx, "end of file", at(t0));
    EXPECT_EQ(w.fd, -1);
    EXPECT_EQ(rx.index, 0) << "the half line is dropped";
    steady::time_point now = t0;
    std::vector<long long> waits;
    // Why the reopens fail: the device is gone, then it is back but not ours.
    const char *reasons[] = {"No such file or directory", "No such file or directory",
                             "Permission denied",         "Permission denied",
                             "Permission denied",         "No such file or directory",
                             "No such file or directory"};
    for (const char *reason : reasons) {
        EXPECT_FALSE(link_retry_due(w, w.next_try - milliseconds(1)));
        waits.push_back(std::chrono::duration_cast<seconds>(w.next_try - now).count());
        now = w.next_try;
        ASSERT_TRUE(link_retry_due(w, now));
        link_reopened(w, -1, reason, at(now));
    }
    EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30}));
    link_reopened(w, 7, "", at(now + seconds(3)));
    EXPECT_EQ(w.fd, 7);
    EXPECT_FALSE(link_retry_due(w, now + seconds(100)));
    std::string err = testing::internal::GetCapturedStderr();
    // Said once when lost, once per new reason and once when back, never per try.
    EXPECT_EQ(err, "serial: lost serial0: end of file\n"
                   "serial: cannot reopen serial0: No such file or directory\n"
                   "serial: cannot reopen serial0: Permission denied\n"
                   "serial: cannot reopen serial0: No such file or directory\n"
                   "serial: serial0 back after 94 s\n");
}

TEST(LinkWatch, WhatPollSaysOfTheLink) {
    EXPECT_EQ(link_event(0), 0);
    EXPECT_EQ(link_event(POLLIN), 1);
    EXPECT_EQ(link_event(POLLHUP), 1) << "a hang-up is read first: what came before it counts";
    EXPECT_EQ(link_event(POLLIN | POLLERR), 1);
    errno = 0;
    EXPECT_EQ(link_event(POLLERR), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(link_event(POLLNVAL), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(LinkWatch, TheSilenceAlarmMailsOncePerOutageAndTheReturnOnce) {
    CONF conf{"cook@example.org", "40", "50", "900"};
    Options options;
    options.silence_seconds = 60;
    LinkWatch w = link_watch(-1, at(t0));
    w.fd = 3; // an open link: only the silence is due
    Recorder m;
    Actions act = m.actions();
    EXPECT_EQ(link_next_ms(w, options, t0), 60000);
    check_silence(w, conf, options, act, at(t0 + seconds(59)));
    EXPECT_TRUE(m.mails.empty());
    check_silence(w, conf, options, act, at(t0 + seconds(60)));
    check_silence(w, conf, options, act, at(t0 + seconds(500))); // one mail per outage
    ASSERT_EQ(m.mails.size(), 1u);
    EXPECT_EQ(m.mails[0], (SentMail{"厨房监测中断!!!", "No report from the sensor node for 60 s, "
                                                       "none since start-up."}));
    EXPECT_EQ(link_next_ms(w, options, t0 + seconds(61)), -1) << "nothing more is due";
    report_seen(w, conf, act, {t0 + seconds(75), 1766253851});
    ASSERT_EQ(m.mails.size(), 2u);
    EXPECT_EQ(m.mails[1], (SentMail{"厨房监测恢复", "Reports from the sensor node resumed after "
                                                    "75 s without one."}));
    EXPECT_EQ(m.link, (std::vector<bool>{false, true}));
    // The next outage counts from that report and names it.
    setenv("TZ", "UTC", 1);
    tzset();
    check_silence(w, conf, options, act, at(t0 + seconds(135)));
    ASSERT_EQ(m.mails.size(), 3u);
    EXPECT_EQ(m.mails[2].text, "No report from the sensor node for 60 s; the last one came at "
                               "2025-12-20 18:04:11.");
    options.silence_seconds = 0;
    LinkWatch off = link_watch(3, at(t0));
    check_silence(off, conf, options, act, at(t0 + seconds(86400)));
    EXPECT_EQ(m.mails.size(), 3u) << "SILENCE = 0 turns it off";
    EXPECT_EQ(link_next_ms(off, options, t0), -1);
}

// The silence mail's outage is kept in a file while it lasts, so that the
// guard after a restart mails the return instead of keeping quiet.
TEST(LinkWatch, TheOutageOutlivesARestart) {
    setenv("TZ", "UTC", 1);
    tzset();
    CONF conf{"cook@example.org", "40", "50", "900"};
    Options options;
    options.silence_seconds = 60;
    std::string dir = make_temp_dir(), file = dir + "/orvex.silence";
    Recorder m;
    Actions act = m.actions();
    LinkWatch w = link_watch(3, at(t0));
    w.state_file = file.c_str();
    const time_t wall = 1766253600; // 2025-12-20 18:00:00 UTC, at t0 + 5 s
    report_seen(w, conf, act, {t0 + seconds(5), wall});
    check_silence(w, conf, options, act, at(t0 + seconds(30)));
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{}) << "nothing is written while reports come";
    check_silence(w, conf, options, act, at(t0 + seconds(65)));
    ASSERT_EQ(m.mails.size(), 1u);
    EXPECT_EQ(read_file(file), "1766253600 1766253600\n") << "since when, and the last report";
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"orvex.silence"}) << "no temporary left";

    // A restart 300 s after the last report, on a new monotonic clock.
    const steady::time_point t1 = steady::time_point(seconds(50));
    LinkWatch after = link_watch(3, at(t1));
    after.state_file = file.c_str();
    link_restore(after, {t1, wall + 300});
    EXPECT_TRUE(after.silent);
    EXPECT_EQ(after.last_report_wall, wall);
    EXPECT_EQ(after.outage_wall, wall) << "the outage keeps its start: the summary lists it so";
    EXPECT_EQ(link_next_ms(after, options, t1), -1) << "its silence mail went out already";
    check_silence(after, conf, options, act, at(t1 + seconds(600)));
    EXPECT_EQ(m.mails.size(), 1u) << "one mail per outage, restart or not";
    report_seen(after, conf, act, {t1 + seconds(10), wall + 310});
    ASSERT_EQ(m.mails.size(), 2u);
    EXPECT_EQ(m.mails[1], (SentMail{"厨房监测恢复", "Reports from the sensor node resumed after "
                                                    "310 s without one."}));
    EXPECT_FALSE(file_exists(file)) << "the return ends the outage";

    // An outage that began later than now: the clock went back since. Said,
    // and counted from now.
    write_file(file, "1766253600 1766253600\n");
    LinkWatch back = link_watch(3, at(t1));
    back.state_file = file.c_str();
    testing::internal::CaptureStderr();
    link_restore(back, {t1, wall - 3600});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              file + ": the outage began at 2025-12-20 18:00:00, later than now: the clock went "
                     "back; counting it from now\n");
    EXPECT_TRUE(back.silent);
    EXPECT_EQ(back.outage_wall, wall - 3600);
    EXPECT_EQ(back.last_report, t1);
    report_seen(back, conf, act, {t1 + seconds(7), wall - 3593});
    EXPECT_EQ(m.mails.back().text, "Reports from the sensor node resumed after 7 s without one.");
    m.mails.pop_back();

    // What is no outage of ours is said and removed, and changes nothing.
    for (const char *junk : {"", "garbage\n", "1766253600 1766253601\n", "0 0\n", "1766253600"}) {
        SCOPED_TRACE(junk);
        write_file(file, junk);
        LinkWatch fresh = link_watch(3, at(t1));
        fresh.state_file = file.c_str();
        testing::internal::CaptureStderr();
        link_restore(fresh, {t1, wall});
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  file + ": not an outage of the node, removed\n");
        EXPECT_FALSE(fresh.silent);
        EXPECT_FALSE(file_exists(file));
    }
    // A file that cannot be written is said; the mail goes out all the same.
    std::string nowhere = dir + "/gone/orvex.silence";
    LinkWatch lost = link_watch(3, at(t0));
    lost.state_file = nowhere.c_str();
    testing::internal::CaptureStderr();
    check_silence(lost, conf, options, act, at(t0 + seconds(60)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              nowhere + ": cannot write: No such file or directory; after a restart the return "
                        "will not be mailed\n");
    EXPECT_EQ(m.mails.size(), 3u);
    remove_tree(dir);
}

// An outage's length is one number wherever it is said: the summary lists
// the silence for as long as the return's mail says, and the link's loss
// for as long as the journal's "back after", whichever way the calendar's
// seconds fell (a last report at 18:00:00.9, the return at 18:00:19.1:
// 18 s, not the 19 of the two calendar seconds).
TEST(LinkWatch, AnOutagesLengthIsTheSameNumberInTheMailAndTheSummary) {
    setenv("TZ", "UTC", 1);
    tzset();
    CONF conf{"cook@example.org", "40", "50", "900"};
    Options options;
    options.silence_seconds = 10;
    Recorder m;
    Actions act = m.actions();
    Summary summary;
    act.link = [&](bool up, time_t since) { summary_silence(summary, since, !up); };
    const time_t wall = 1766253600; // 2025-12-20 18:00:00 UTC
    LinkWatch w = link_watch(3, at(t0));
    report_seen(w, conf, act, {t0 + milliseconds(100), wall, 900000000});
    check_silence(w, conf, options, act, {t0 + seconds(11), wall + 11, 0});
    report_seen(w, conf, act, {t0 + milliseconds(18300), wall + 19, 100000000});
    ASSERT_EQ(m.mails.size(), 2u);
    EXPECT_EQ(m.mails[1].text, "Reports from the sensor node resumed after 18 s without one.");
    SummarySettings daily;
    daily.period = SUMMARY_DAILY;
    std::string text = summary_text(summary, daily, wall - 60, wall - 60, wall + 60, "", "board");
    EXPECT_NE(text.find("silences: 1\n  2025-12-20 18:00:00, for 18 s\n"), std::string::npos)
        << text;

    LinkWatch l = link_watch(open("/dev/null", O_RDONLY), at(t0));
    LineBuffer rx = {};
    testing::internal::CaptureStderr();
    link_lost(l, rx, "end of file", {t0 + milliseconds(100), wall, 900000000});
    link_reopened(l, 7, "", {t0 + milliseconds(18300), wall + 19, 100000000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "serial: lost serial0: end of file\nserial: serial0 back after 18 s\n");
    EXPECT_EQ(l.since_wall, wall + 18) << "the summary's end of the loss";
}

// Lines dropped for a zero byte: counted for status, a spell said when it
// begins and when reports have come for the quiet time after its last line.
TEST(LinkWatch, ASpellOfLineErrorsIsSaidOnceAndItsEnd) {
    LinkWatch w = link_watch(open("/dev/null", O_RDONLY), at(t0));
    LineBuffer rx = {};
    testing::internal::CaptureStderr();
    auto read_at = [&](seconds after, long dropped, long since_report) {
        rx.dropped = dropped;
        rx.dropped_since_report = since_report;
        link_line_errors(w, rx, at(t0 + after, time_t(1000 + after.count())));
    };
    read_at(seconds(0), 0, 0); // clean reads say nothing
    read_at(seconds(1), 1, 1); // a break
    read_at(seconds(2), 1, 0); // a report after it
    read_at(seconds(5), 3, 1); // the wire again, within the quiet time: the same spell
    read_at(seconds(6), 3, 0);
    EXPECT_EQ(w.line_errors, 3);
    EXPECT_EQ(w.last_line_error_wall, 1005);
    read_at(seconds(14), 3, 0); // reports, but not yet quiet for long enough
    read_at(seconds(15), 3, 0); // quiet since 5 s: over
    read_at(seconds(16), 3, 0);
    read_at(seconds(30), 4, 1); // a spell of its own
    read_at(seconds(31), 4, 1); // no report since: not over, however long
    read_at(seconds(100), 4, 1);
    EXPECT_EQ(w.line_errors, 4);
    EXPECT_EQ(w.last_line_error_wall, 1030);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string began = "serial: serial0: a line with a zero byte in it dropped (a break "
                              "or a framing error on the link); such lines give no readings (a "
                              "danger report before the zero still alarms), and are counted\n";
    EXPECT_EQ(err, began + "serial: serial0: clean lines again after 3 dropped\n" + began);
    close(w.fd);
}

} // namespace
