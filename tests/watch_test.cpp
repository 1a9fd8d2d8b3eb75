// The loop's watches with time as a parameter: the link's back-off, the
// silence alarm, the timer's stall, the mail time-out and the watchdog,
// each on a clock of the test's own.
#include "capture.h"
#include "child/child.h"
#include "orvex/channels.h"
#include "orvex/link.h"
#include "orvex/mail.h"
#include "orvex/notify.h"
#include "orvex/settings.h"
#include "orvex/window.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const steady::time_point t0 = steady::time_point(seconds(1000));

// A turn's time at `t`; `wall` only where a case looks at the calendar.
Now at(steady::time_point t, time_t wall = 0) { return {t, wall}; }

struct Mails {
    std::vector<std::pair<std::string, std::string>> sent; // subject, text
    std::vector<bool> link;
    Actions actions() {
        Actions a;
        a.log = [](const char *) {};
        a.mail = [this](const std::string &, const std::string &text, const char *subject,
                        Alert alert) {
            // The outage's mails say what they are, for their push messages.
            EXPECT_EQ(alert,
                      std::string(subject) == "厨房监测恢复" ? Alert::restored : Alert::silence)
                << subject;
            sent.push_back({subject, text});
            return 0;
        };
        a.reading = [](const Kind &, float) {};
        a.danger = [] {};
        a.link = [this](bool up) { link.push_back(up); };
        return a;
    }
};

// Every wait of the loop ends on its deadline, never before it (an early
// wake-up is an empty pass and a second poll), and a far or past one stays
// a time-out poll() takes.
TEST(Deadlines, AWaitNeverEndsBeforeItsDeadline) {
    using std::chrono::microseconds;
    struct {
        steady::duration left;
        int ms;
    } cases[] = {
        {seconds(2), 2000},      {microseconds(1), 1},
        {microseconds(1999), 2}, {steady::duration::zero(), 0},
        {-seconds(5), 0},        {std::chrono::hours(24 * 365), INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ms_until(t0 + c.left, t0), c.ms) << c.left.count() << " ns left";
}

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
    Mails m;
    Actions act = m.actions();
    EXPECT_EQ(link_next_ms(w, options, t0), 60000);
    check_silence(w, conf, options, act, at(t0 + seconds(59)));
    EXPECT_TRUE(m.sent.empty());
    check_silence(w, conf, options, act, at(t0 + seconds(60)));
    check_silence(w, conf, options, act, at(t0 + seconds(500))); // one mail per outage
    ASSERT_EQ(m.sent.size(), 1u);
    EXPECT_EQ(m.sent[0], std::make_pair(std::string("厨房监测中断!!!"),
                                        std::string("No report from the sensor node for 60 s, "
                                                    "none since start-up.")));
    EXPECT_EQ(link_next_ms(w, options, t0 + seconds(61)), -1) << "nothing more is due";
    report_seen(w, conf, act, {t0 + seconds(75), 1766253851});
    ASSERT_EQ(m.sent.size(), 2u);
    EXPECT_EQ(m.sent[1], std::make_pair(std::string("厨房监测恢复"),
                                        std::string("Reports from the sensor node resumed after "
                                                    "75 s without one.")));
    EXPECT_EQ(m.link, (std::vector<bool>{false, true}));
    // The next outage counts from that report and names it.
    setenv("TZ", "UTC", 1);
    tzset();
    check_silence(w, conf, options, act, at(t0 + seconds(135)));
    ASSERT_EQ(m.sent.size(), 3u);
    EXPECT_EQ(m.sent[2].second, "No report from the sensor node for 60 s; the last one came at "
                                "2025-12-20 18:04:11.");
    options.silence_seconds = 0;
    LinkWatch off = link_watch(3, at(t0));
    check_silence(off, conf, options, act, at(t0 + seconds(86400)));
    EXPECT_EQ(m.sent.size(), 3u) << "SILENCE = 0 turns it off";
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
    Mails m;
    Actions act = m.actions();
    LinkWatch w = link_watch(3, at(t0));
    w.state_file = file.c_str();
    const time_t wall = 1766253600; // 2025-12-20 18:00:00 UTC, at t0 + 5 s
    report_seen(w, conf, act, {t0 + seconds(5), wall});
    check_silence(w, conf, options, act, at(t0 + seconds(30)));
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{}) << "nothing is written while reports come";
    check_silence(w, conf, options, act, at(t0 + seconds(65)));
    ASSERT_EQ(m.sent.size(), 1u);
    EXPECT_EQ(read_file(file), "1766253600 1766253600\n") << "since when, and the last report";
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"orvex.silence"}) << "no temporary left";

    // A restart 300 s after the last report, on a new monotonic clock.
    const steady::time_point t1 = steady::time_point(seconds(50));
    LinkWatch after = link_watch(3, at(t1));
    after.state_file = file.c_str();
    link_restore(after, {t1, wall + 300});
    EXPECT_TRUE(after.silent);
    EXPECT_EQ(after.last_report_wall, wall);
    EXPECT_EQ(link_next_ms(after, options, t1), -1) << "its silence mail went out already";
    check_silence(after, conf, options, act, at(t1 + seconds(600)));
    EXPECT_EQ(m.sent.size(), 1u) << "one mail per outage, restart or not";
    report_seen(after, conf, act, {t1 + seconds(10), wall + 310});
    ASSERT_EQ(m.sent.size(), 2u);
    EXPECT_EQ(m.sent[1], std::make_pair(std::string("厨房监测恢复"),
                                        std::string("Reports from the sensor node resumed after "
                                                    "310 s without one.")));
    EXPECT_FALSE(file_exists(file)) << "the return ends the outage";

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
    EXPECT_EQ(m.sent.size(), 3u);
    remove_tree(dir);
}

TEST(TimerWatch, ATickIsOverdueOnlyPastTheGrace) {
    const steady::time_point due = t0;
    EXPECT_FALSE(timer_overdue(due, due - seconds(100)));
    EXPECT_FALSE(timer_overdue(due, due));
    EXPECT_FALSE(timer_overdue(due, due + seconds(timer_grace_seconds)));
    EXPECT_TRUE(timer_overdue(due, due + seconds(timer_grace_seconds) + milliseconds(1)));
}

// A stall is a tick overdue while the monitor ran: each case is the loop's
// turns after one at t0 (the wait the watch asked for, and when the loop
// came back for its next turn), then a look at the tick due at t0 + `due`.
TEST(TimerWatch, AStallCountsOnlyTheTimeTheMonitorRan) {
    struct Turn {
        int wait_ms;
        milliseconds back; // from t0
    };
    struct {
        const char *what;
        std::vector<Turn> turns;
        seconds due;
        milliseconds now;
        bool stalled;
    } cases[] = {
        {"overdue while the monitor waited as it asked",
         {{5000, seconds(5)}},
         seconds(0),
         milliseconds(5001),
         true},
        {"not yet past the grace", {{5000, seconds(5)}}, seconds(0), seconds(5), false},
        {"both frozen for a minute: the monitor's gap is no stall",
         {{5000, seconds(60)}},
         seconds(0),
         seconds(60),
         false},
        {"held in a handler, not in its wait", {{0, seconds(60)}}, seconds(0), seconds(60), false},
        {"the timer still stuck 5 s after the monitor came back",
         {{5000, seconds(60)}, {5000, milliseconds(65001)}},
         seconds(0),
         milliseconds(65001),
         true},
        {"within the grace after the return",
         {{5000, seconds(60)}, {5000, seconds(64)}},
         seconds(0),
         seconds(64),
         false},
        {"a monitor back less than a second late was not held",
         {{5000, milliseconds(5900)}},
         seconds(0),
         milliseconds(5900),
         true},
        {"a turn that a report woke early",
         {{5000, milliseconds(10)}},
         seconds(0),
         milliseconds(10),
         false},
        {"a turn without a wait from the watch says nothing of gaps",
         {{-1, seconds(60)}},
         seconds(0),
         seconds(60),
         true},
        {"the monitor's gap long before the tick changes nothing",
         {{5000, seconds(60)}, {40000, seconds(100)}},
         seconds(90),
         milliseconds(95001),
         true},
    };
    for (const auto &c : cases) {
        TimerClock clock;
        timer_clock_turn(clock, t0);
        for (const Turn &t : c.turns) {
            timer_clock_wait(clock, t.wait_ms);
            timer_clock_turn(clock, t0 + t.back);
        }
        EXPECT_EQ(timer_stalled(clock, t0 + c.due, t0 + c.now), c.stalled) << c.what;
    }
}

// A replacement keeps the window's schedule: its first tick is the one the
// old timer left, at once when that is past; only the first timer counts a
// window from now.
TEST(TimerWatch, AReplacementTakesTheOldTimersDueTime) {
    auto ns = [](steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(timer_first_tick(0, 180, t0), t0 + seconds(180)) << "the first timer";
    EXPECT_EQ(timer_first_tick(ns(t0 + milliseconds(500)), 3, t0), t0 + milliseconds(500))
        << "killed 2.5 s into a 3 s window";
    EXPECT_EQ(timer_first_tick(ns(t0 - seconds(5)), 3, t0), t0 - seconds(5))
        << "a stalled timer's overdue tick: at once";
}

TEST(TimerWatch, AForkThatFailsIsTriedAgainLessAndLessOften) {
    std::vector<int> waits;
    for (int failures = 1; failures <= 8; failures++)
        waits.push_back(timer_retry_seconds(failures));
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

// The mail time-out on the turn's clock: a command is left alone up to its
// deadline and killed at it, said in the log and counted on the turn's day.
// The stand-in for pigeon never ends, and its deadline is the test's.
const steady::time_point mail_deadline = t0 + seconds(500);

int never_ending_spawn(Child &child, const std::vector<std::string> &, const ChildSetup &setup,
                       std::chrono::milliseconds timeout) {
    int err = child_start(child, {"sleep", "1000"}, setup, timeout);
    child.deadline = mail_deadline;
    return err;
}

TEST(MailTimeOut, ACommandPastItsDeadlineIsKilledAtTheTurnThatReachesIt) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t wall = 1766253600; // 2025-12-20 18:00:00 UTC
    mail_turn({mail_deadline - seconds(mail_timeout_seconds), wall});
    mail_spawn = never_ending_spawn;
    std::string log = capture_stdout([] { send_mail("cook@example.org", "t", "s"); });
    mail_spawn = child_start;
    EXPECT_EQ(log, "pigeon -r \"cook@example.org\" -s \"s\" -t \"t\"\n");
    ASSERT_EQ(mails_running(), 1);
    int started = mails_today().started, failed = mails_today().failed;
    struct {
        steady::duration before; // the turn's time, before the deadline
        int next_ms;             // what the loop waits for at most
    } waits[] = {
        {seconds(mail_timeout_seconds), mail_timeout_seconds * 1000},
        {seconds(30), 30000},
        {milliseconds(1), 1},
        {steady::duration::zero(), 0},
        {-seconds(5), 0},
    };
    for (const auto &w : waits)
        EXPECT_EQ(mail_next_ms(mail_deadline - w.before), w.next_ms) << w.before.count() << " ns";
    struct {
        steady::duration before;
        bool killed;
    } turns[] = {
        {seconds(30), false},
        {milliseconds(1), false},
        {steady::duration::zero(), true},
    };
    testing::internal::CaptureStderr();
    for (const auto &t : turns) {
        log = capture_stdout([&] {
            mail_collect(nullptr, {mail_deadline - t.before, wall + 500});
        });
        EXPECT_EQ(mails_running(), t.killed ? 0 : 1) << t.before.count() << " ns before";
        EXPECT_EQ(log, t.killed ? "mail not sent: pigeon killed after " +
                                      std::to_string(mail_timeout_seconds) + " s\n"
                                : "")
            << t.before.count() << " ns before";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pigeon: no exit after " +
                                                          std::to_string(mail_timeout_seconds) +
                                                          " seconds, killed\n");
    EXPECT_EQ(mail_next_ms(mail_deadline), -1) << "nothing runs";
    EXPECT_EQ(mails_today().started, started);
    EXPECT_EQ(mails_today().failed, failed + 1) << "on the turn's day";
    mail_turn({mail_deadline, wall + 86400});
    EXPECT_EQ(mails_today().failed, 0) << "the turn's next day counts afresh";
}

// The watchdog on the turn's clock: the first turn pings, then three pings
// per WatchdogSec, each counted from the turn that sent the last one.
TEST(Watchdog, ThreePingsPerPeriodOnTheTurnsClock) {
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(manager, 0);
    std::string name = "@orvex-watchdog-test-" + std::to_string(getpid());
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1); // abstract: a leading zero
    ASSERT_EQ(bind(manager, reinterpret_cast<struct sockaddr *>(&addr),
                   socklen_t(offsetof(struct sockaddr_un, sun_path) + name.size())),
              0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    setenv("WATCHDOG_USEC", "3000000", 1); // WatchdogSec=3
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    ASSERT_TRUE(notify_init());
    auto pings = [manager] {
        int n = 0;
        char buf[64];
        ssize_t got;
        while ((got = recv(manager, buf, sizeof buf, 0)) > 0) {
            EXPECT_EQ(std::string(buf, size_t(got)), "WATCHDOG=1");
            n++;
        }
        return n;
    };
    struct {
        milliseconds at; // the turn's time after t0
        int wait_ms;     // watchdog_ms before the turn
        bool pinged;
    } turns[] = {
        {milliseconds(0), 0, true},        // the first turn
        {milliseconds(999), 1, false},     // a turn before the next is due
        {milliseconds(1000), 0, true},     // due: a third of the period later
        {milliseconds(1500), 500, false},  //
        {milliseconds(3500), 0, true},     // a late turn pings at once
        {milliseconds(4499), 1, false},    // and the next counts from it
        {milliseconds(4500), 0, true},     //
        {milliseconds(4500), 1000, false}, // one ping per due time
    };
    for (const auto &t : turns) {
        EXPECT_EQ(watchdog_ms(t0 + t.at), t.wait_ms) << t.at.count() << " ms";
        EXPECT_EQ(watchdog_ping(t0 + t.at), t.pinged) << t.at.count() << " ms";
        EXPECT_EQ(pings(), t.pinged ? 1 : 0) << t.at.count() << " ms";
    }
    close(manager);
}

// The heartbeat's eyes: the guard sees while its link is up and the node
// has not fallen silent (the log's part is Logfile's test); each mail's
// push goes at the priority of what it says.
TEST(ChannelRules, WhatTheGuardSeesAndEachMailsPriority) {
    LinkWatch w = link_watch(open("/dev/null", O_RDONLY), at(t0));
    EXPECT_TRUE(guard_sees(w));
    w.silent = true;
    EXPECT_FALSE(guard_sees(w)) << "the silence alarm";
    w.silent = false;
    LineBuffer rx = {};
    testing::internal::CaptureStderr();
    link_lost(w, rx, "end of file", at(t0));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(guard_sees(w)) << "the link lost";
    const std::pair<Alert, int> priorities[] = {{Alert::danger, 5},
                                                {Alert::threshold, 4},
                                                {Alert::silence, 4},
                                                {Alert::restored, 3},
                                                {Alert::all_clear, 3}};
    for (const auto &[alert, priority] : priorities)
        EXPECT_EQ(push_priority(alert_push_kind(alert)), priority) << int(alert);
}

} // namespace
