// send_mail against a stand-in pigeon that records its calls, and the
// mail time-out on a clock of the test's own.
#include "capture.h"
#include "child/child.h"
#include "emulation.h"
#include "orvex/fate.h"
#include "orvex/link.h"
#include "orvex/mail.h"
#include "orvex/orvex.h"
#include "orvex/settings.h"
#include "pigeon/pigeon.h"
#include "pigeon_calls.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string cook = "cook@example.org";

std::string mail_line(const std::string &address, const std::string &text) {
    return "pigeon -r \"" + address + "\" -s \"厨房危险(火灾)报警!!!\" -t \"" + text + "\"\n";
}

// send_mail against a real process: the stand-in pigeon on PATH.
class Mail : public testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir();
        mkdir((dir + "/bin").c_str(), 0755);
        ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (dir + "/bin/pigeon").c_str()), 0);
        const char *path = getenv("PATH");
        saved_path = path != nullptr ? path : "";
        setenv("PATH", (dir + "/bin").c_str(), 1);
        setenv("PIGEON_RECORD", (dir + "/calls").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("PIGEON_RECORD");
        unsetenv("PIGEON_SAY");
        remove_tree(dir);
    }
    // Sends each text and waits for the commands; returns what the log got.
    std::string send(const std::string &address, const std::vector<std::string> &texts) {
        return capture_stdout([&] {
            for (const std::string &t : texts)
                send_mail(address, t, alarm_subject);
            mail_wait_all();
        });
    }
    // Mails run side by side: the order they record in is not theirs to keep.
    Calls calls() {
        Calls c = pigeon_calls(dir + "/calls");
        std::sort(c.begin(), c.end());
        return c;
    }
    std::string dir, saved_path;
};

TEST_F(Mail, AddressAndTextReachTheCommandUnchanged) {
    // An empty address is still passed, as an empty argument.
    const std::string line = "Kitchen danger \"$HOME\" `touch pwned`; $(touch pwned) 'x' \\ \r";
    std::string log = send("", {line});
    // In the logged line only, the carriage return is written out.
    std::string shown = line.substr(0, line.size() - 1) + "\\x0d";
    EXPECT_EQ(log, mail_line("", shown));
    EXPECT_EQ(calls(), Calls{mail_args("", line)});
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(dir + "/pwned"));
}

TEST_F(Mail, SeveralRunSideBySideAndAllAreReaped) {
    std::vector<std::string> texts;
    for (int i = 0; i < 9; i++) // more than may run at once
        texts.push_back("Kitchen danger " + std::to_string(i));
    std::string log = send(cook, texts);
    Calls expected;
    for (const std::string &t : texts)
        expected.push_back(mail_args(cook, t));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a mail command was left unreaped";
}

TEST_F(Mail, MailsWaitInABoundedQueueWhileEverySlotIsTaken) {
    // Nothing reaps between the calls, as when the loop is busy with a burst:
    // four start, 256 wait, the next one is not sent.
    std::vector<std::string> texts;
    for (int i = 0; i < mails_max + mail_queue_max + 1; i++)
        texts.push_back("Kitchen danger " + std::to_string(i));
    std::string log = capture_stdout([&] {
        for (const std::string &t : texts)
            send_mail(cook, t, alarm_subject);
        EXPECT_EQ(mails_running(), mails_max);
        EXPECT_EQ(mails_waiting(), mail_queue_max);
        mail_wait_all();
    });
    EXPECT_EQ(mails_waiting(), 0);
    std::string expected;
    for (const std::string &t : texts)
        expected += mail_line(cook, t);
    expected += "mail not sent: 256 mails wait already\n";
    EXPECT_EQ(log, expected) << "every command line at its trigger, the refusal after the last";
    EXPECT_EQ(calls().size(), texts.size() - 1);
    texts.pop_back();
    Calls want;
    for (const std::string &t : texts)
        want.push_back(mail_args(cook, t));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls(), want) << "the waiting ones went out when slots came free";
}

// The stand-in for child_start: fails `spawn_failures` times with
// `spawn_error`, then starts for real.
int spawn_failures = 0, spawn_error = 0;
int failing_spawn(Child &child, const std::vector<std::string> &argv, const ChildSetup &setup,
                  std::chrono::milliseconds timeout) {
    if (spawn_failures > 0) {
        spawn_failures--;
        return spawn_error;
    }
    return child_start(child, argv, setup, timeout);
}

// Four mails run, thirteen wait; then starting fails. For a lack of
// resources the mails go on waiting and start on a retry; a missing program
// fails that mail alone.
TEST_F(Mail, ASpawnThatFailsForALackOfResourcesLeavesTheMailsWaiting) {
    const std::string retried = "; the mails wait and are tried again\npigeon: mails start again\n";
    struct {
        int error, failures;
        size_t sent;
        std::string log_after, err;
    } cases[] = {
        {EAGAIN, 2, 17, "", "pigeon: cannot start: Resource temporarily unavailable" + retried},
        {ENOMEM, 1, 17, "", "pigeon: cannot start: Cannot allocate memory" + retried},
        {ENOENT, 1, 16, "mail not sent: pigeon could not be started: No such file or directory\n",
         "pigeon: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(strerror(c.error));
        unlink((dir + "/calls").c_str());
        std::vector<std::string> texts;
        for (int i = 0; i < 17; i++)
            texts.push_back("Kitchen danger " + std::to_string(i));
        testing::internal::CaptureStderr();
        std::string log = capture_stdout([&] {
            for (const std::string &t : texts)
                send_mail(cook, t, alarm_subject);
            EXPECT_EQ(mails_waiting(), 13);
            spawn_failures = c.failures;
            spawn_error = c.error;
            mail_spawn = failing_spawn;
            mail_wait_all();
            mail_spawn = child_start;
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mails_waiting(), 0);
        std::string expected;
        for (const std::string &t : texts)
            expected += mail_line(cook, t);
        EXPECT_EQ(log, expected + c.log_after);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(calls().size(), c.sent) << "only a missing program loses its mail";
    }
}

TEST_F(Mail, TheCommandLineIsLoggedBeforeTheCommandWrites) {
    setenv("PIGEON_SAY", "pigeon says: sent", 1);
    EXPECT_EQ(send(cook, {"Kitchen danger"}),
              mail_line(cook, "Kitchen danger") + "pigeon says: sent\n");
}

// What the spawn saw of the log when the mail command started.
bool unsynced_at_spawn = true;
int spawns_seen = 0;

int spawn_seeing_the_log(Child &child, const std::vector<std::string> &argv,
                         const ChildSetup &setup, std::chrono::milliseconds timeout) {
    unsynced_at_spawn = logfile_unsynced();
    spawns_seen++;
    return child_start(child, argv, setup, timeout);
}

// An alert's lines (the danger or warning line held from the link's read,
// the mail's command line) are on the disk before its command starts: a
// power cut can never leave a mail sent and its record lost.
TEST_F(Mail, TheAlertsLinesAreSyncedBeforeItsMailStarts) {
    std::string log = capture_stdout([&] {
        logfile_hold(); // as during a read of the link: the danger line is held
        logfile_add("Kitchen danger (fire) alarm detects CH4!!!\n", 43);
        spawns_seen = 0;
        mail_spawn = spawn_seeing_the_log;
        send_mail(cook, "Kitchen danger", alarm_subject);
        mail_spawn = child_start;
        logfile_flush();
        mail_wait_all();
    });
    EXPECT_EQ(spawns_seen, 1);
    EXPECT_FALSE(unsynced_at_spawn);
    EXPECT_EQ(log,
              "Kitchen danger (fire) alarm detects CH4!!!\n" + mail_line(cook, "Kitchen danger"));
}

TEST_F(Mail, AMissingCommandIsSaidOnStandardErrorAndInTheLog) {
    SKIP_UNDER_EMULATION("qemu-user's posix_spawn succeeds for a missing program");
    unlink((dir + "/bin/pigeon").c_str());
    testing::internal::CaptureStderr();
    std::string log = send(cook, {"Temperature: 42°C"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pigeon: No such file or directory\n");
    EXPECT_EQ(log, mail_line(cook, "Temperature: 42°C") +
                       "mail not sent: pigeon could not be started: No such file or directory\n");
}

using std::chrono::milliseconds;
using std::chrono::seconds;

const steady::time_point t0 = steady::time_point(seconds(1000));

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

// A pigeon that has said its mail is queued may wait for the server's
// answer to the message's end, longer than it may take to queue: it is
// killed only at the longer bound, said with that bound and not as a mail
// that did not go out (it is on disk), and a new mail starts beside it at
// once. The stand-in says "queued", then never ends.
int queued_then_waiting_spawn(Child &child, const std::vector<std::string> &,
                              const ChildSetup &setup, std::chrono::milliseconds timeout) {
    int err =
        child_start(child, {"sh", "-c", "echo queued 1766253600.000000000-1 >&3; exec sleep 1000"},
                    setup, timeout);
    child.deadline = mail_deadline;
    return err;
}

TEST(MailTimeOut, APigeonThatQueuedItsMailHasTheLongerBoundAndHoldsNoMailBack) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t wall = 1766253600;
    Options o;
    o.mail.on = true;
    o.mail.host = "smtp.example.org";
    const steady::time_point start = mail_deadline - seconds(mail_timeout_seconds);
    fate_start(o, {start, wall, 0});
    fate_pass_started(); // (no pass in this test)
    mail_turn({start, wall});
    mail_spawn = queued_then_waiting_spawn;
    const int longer = pigeon_delivery_seconds(mail_timeout_seconds);
    const steady::time_point killed_at = mail_deadline + seconds(longer - mail_timeout_seconds);
    // Its report read: the deadline it has is the longer one.
    auto queued = [&](int n) {
        for (auto end = steady::now() + seconds(30); steady::now() < end;) {
            mail_collect(nullptr, {start, wall});
            if (mails_running() == n &&
                mail_next_ms(mail_deadline) == (longer - mail_timeout_seconds) * 1000)
                return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    };
    std::string log = capture_stdout([&] { send_mail(cook, "first", "s"); });
    ASSERT_TRUE(queued(1));
    log += capture_stdout([&] { mail_collect(nullptr, {mail_deadline, wall + 60}); });
    EXPECT_EQ(mails_running(), 1) << "not killed at the bound for queueing";
    log += capture_stdout([&] { send_mail(cook, "second", "s"); });
    EXPECT_EQ(mails_running(), 2) << "the next mail does not wait behind it";
    ASSERT_TRUE(queued(2));
    testing::internal::CaptureStderr();
    log += capture_stdout([&] {
        mail_collect(nullptr, {killed_at - milliseconds(1), wall + 60});
        EXPECT_EQ(mails_running(), 2);
        mail_collect(nullptr, {killed_at, wall + 60});
        EXPECT_EQ(mails_running(), 0);
    });
    std::string said = "pigeon: no exit after " + std::to_string(longer) + " seconds, killed\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said + said);
    EXPECT_EQ(log, "pigeon -r \"cook@example.org\" -s \"s\" -t \"first\"\n"
                   "pigeon -r \"cook@example.org\" -s \"s\" -t \"second\"\n")
        << "queued: no mail said not sent";
    mail_spawn = child_start;
    fate_reset();
}

} // namespace
