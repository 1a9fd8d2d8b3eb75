// The alarm rules in process, with a recording mail action; and send_mail
// itself against a stand-in pigeon that records its calls.
#include "capture.h"
#include "emulation.h"
#include "orvex/mail.h"
#include "orvex/orvex.h"
#include "orvex/window.h"
#include "pigeon_calls.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string cook = "cook@example.org";
const std::string danger = "Kitchen danger (fire) alarm detects CH4!!!\n";

// The mails a rule asked for: the text of each (address and subject are
// the same for every alarm and checked once).
struct Recorder {
    std::string log;
    std::vector<std::string> texts;
    // These lists grow together with texts, one entry per mail, so the same index in all four
    // describes the same mail.
    std::vector<std::string> addresses, subjects;
    std::vector<Alert> alerts; // what each mail says, which its push message's priority follows
    Actions actions() {
        Actions a;
        // The log and mail actions hold a pointer to this Recorder, so the returned Actions must
        // not be used after it is gone.
        a.log = [this](const char *line) { log += line; };
        a.mail = [this](const std::string &mail, const std::string &text, const char *subject,
                        Alert alert) {
            addresses.push_back(mail);
            alerts.push_back(alert);
            subjects.push_back(subject);
            texts.push_back(text);
            return 0;
        };
        a.reading = [](const Kind &, float) {};
        a.danger = [] {};
        a.link = [](bool) {};
        a.lock = [] { return true; }; // no timer here: the test sets the flags
        a.unlock = [] {};
        return a;
    }
};

class Policy : public testing::Test {
  protected:
    void SetUp() override {
        // process_line reads and lowers the flags right in this fixture's array. Assigning DATA()
        // to data drops these pointers, so a test that does so and then reaches a trigger has to
        // set them again.
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
    }
    // Processes each line; returns what the log got.
    std::string feed(const std::vector<std::string> &lines) {
        Actions act = sent.actions();
        // Only the log starts afresh. The mails, the counts in data and the flags carry over, so
        // one call continues where the last one stopped.
        sent.log.clear();
        for (const std::string &l : lines)
            process_line(l.c_str(), conf, data, act, nullptr);
        return sent.log;
    }
    // The thresholds are texts, as in a configuration: 40 for temperature, 50 for CO and 900 for
    // CO2.
    CONF conf{cook, "40", "50", "900"};
    DATA data;
    int flags[3] = {0, 0, 0}; // room temperature, CO, CO2
    Recorder sent;
};

std::string warn_temperature(const char *value, int n) {
    return std::string("请注意室内温度") + value + "°C超过" + std::to_string(n) + "次!\n";
}

// In the first row 41 makes the count 1 and 42 makes it 2, which is a trigger; being the first
// alert, it mails at once, and the count starts again. 43 and 44 make a second trigger, but the
// flag is 0, so nothing is sent. In the row with the CO flag raised, the first trigger sends one
// mail as the first alert and one for the flag, both with the text of the 61 ppm line.
TEST_F(Policy, Cases) {
    struct {
        const char *what;
        std::vector<int> flags_before;
        std::vector<std::string> lines;
        std::string log;
        std::vector<std::string> mails;
        std::vector<int> flags_after;
    } cases[] = {
        {"every second qualifying reading is a trigger; the first mails at once",
         {0, 0, 0},
         {"Temperature: 41°C", "Temperature: 42°C", "Temperature: 43°C", "Temperature: 44°C"},
         "Temperature: 41.000°C\n" + warn_temperature("41.000", 1) + "Temperature: 42.000°C\n" +
             warn_temperature("42.000", 2) + "Temperature: 43.000°C\n" +
             warn_temperature("43.000", 1) + "Temperature: 44.000°C\n" +
             warn_temperature("44.000", 2),
         {"Temperature: 42°C"},
         {0, 0, 0}},
        {"lower readings in between leave the count alone",
         {0, 0, 0},
         {"Temperature: 41°C", "Temperature: 10°C", "Temperature: 42°C"},
         "Temperature: 41.000°C\n" + warn_temperature("41.000", 1) + "Temperature: 10.000°C\n" +
             "Temperature: 42.000°C\n" + warn_temperature("42.000", 2),
         {"Temperature: 42°C"},
         {0, 0, 0}},
        {"a raised flag at the first trigger sends two identical mails and is lowered",
         {0, 1, 0},
         {"CO Concentration: 60 ppm", "CO Concentration: 61 ppm"},
         "CO Concentration: 60.00 ppm\n请注意室内CO浓度60.000 ppm超过1次!\n"
         "CO Concentration: 61.00 ppm\n请注意室内CO浓度61.000 ppm超过2次!\n",
         {"CO Concentration: 61 ppm", "CO Concentration: 61 ppm"},
         {0, 0, 0}},
        {"only 1 counts as raised",
         {2, 0, 0},
         {"Temperature: 41°C", "Temperature: 41°C"},
         "Temperature: 41.000°C\n" + warn_temperature("41.000", 1) + "Temperature: 41.000°C\n" +
             warn_temperature("41.000", 2),
         {"Temperature: 41°C"},
         {2, 0, 0}},
        {"NaN neither counts nor resets",
         {0, 0, 0},
         {"CO2 Concentration: 950 ppm", "CO2 Concentration: nan ppm", "CO2 Concentration: 960 ppm"},
         "CO2 Concentration: 950.00 ppm\n请注意室内CO2浓度950.000 ppm超过1次!\n\n"
         "CO2 Concentration: nan ppm\n\n"
         "CO2 Concentration: 960.00 ppm\n请注意室内CO2浓度960.000 ppm超过2次!\n\n",
         {"CO2 Concentration: 960 ppm"},
         {0, 0, 0}},
        {"danger is logged always and mails from the second on, with no flag",
         {0, 0, 0},
         {"Kitchen danger", "Kitchen danger!", "Kitchen danger!!"},
         danger + danger + danger,
         {"Kitchen danger!", "Kitchen danger!!"},
         {0, 0, 0}},
        {"a CO2 line that does not parse still ends in an empty line",
         {0, 0, 0},
         {"CO2 sensor warming up"},
         "\n",
         {},
         {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the counts and first-alert marks of the row before, and with them the three
        // pointers, which is why they are set again.
        data = DATA();
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
        sent = Recorder();
        // Goes straight into the array behind those pointers, which has room for three values.
        std::copy(c.flags_before.begin(), c.flags_before.end(), flags);
        EXPECT_EQ(feed(c.lines), c.log);
        EXPECT_EQ(sent.texts, c.mails);
        EXPECT_EQ(std::vector<int>(flags, flags + 3), c.flags_after);
        for (size_t i = 0; i < sent.texts.size(); i++) {
            EXPECT_EQ(sent.addresses[i], cook);
            EXPECT_EQ(sent.subjects[i], "厨房危险(火灾)报警!!!");
            // One subject for both rules: the rule that mails says which.
            bool danger_mail = sent.texts[i].find("Kitchen danger") == 0;
            EXPECT_EQ(sent.alerts[i], danger_mail ? Alert::danger : Alert::threshold)
                << sent.texts[i];
        }
    }
}

TEST_F(Policy, TheWindowFlagLetsOneMoreMailOutAfterTheFirstAlert) {
    feed({"Temperature: 41°C", "Temperature: 42°C"});
    ASSERT_EQ(sent.texts.size(), 1u);
    // The first alert is used up; from here on a mail depends on the flag.
    EXPECT_EQ(data.ds18b20_1st, 0);
    feed({"Temperature: 43°C", "Temperature: 44°C"}); // inside the window: nothing
    EXPECT_EQ(sent.texts.size(), 1u);
    flags[0] = 1; // a tick of the timer
    // 45 and 46 make a trigger that finds the flag at 1, mails and lowers it. 47 and 48 make
    // another, which finds 0 and sends nothing.
    feed({"Temperature: 45°C", "Temperature: 46°C", "Temperature: 47°C", "Temperature: 48°C"});
    EXPECT_EQ(sent.texts, (std::vector<std::string>{"Temperature: 42°C", "Temperature: 46°C"}));
    EXPECT_EQ(flags[0], 0);
    // A trigger sets the count back whether or not it mails.
    EXPECT_EQ(data.ds18b20_num, 0);
}

TEST_F(Policy, TheThreeQuantitiesAreIndependent) {
    feed({"Temperature: 41°C", "Temperature: 41°C", "CO Concentration: 51 ppm",
          "CO Concentration: 51 ppm", "CO2 Concentration: 901 ppm", "CO2 Concentration: 901 ppm"});
    ASSERT_EQ(sent.texts.size(), 3u); // each quantity's first alert
    flags[1] = 1;                     // only CO's window opens
    // The CO lines come last, so the temperature and CO2 triggers run while CO's flag is up. Had
    // either of them used that flag, CO would send no mail here.
    feed({"Temperature: 41°C", "Temperature: 41°C", "CO2 Concentration: 901 ppm",
          "CO2 Concentration: 901 ppm", "CO Concentration: 52 ppm", "CO Concentration: 52 ppm"});
    ASSERT_EQ(sent.texts.size(), 4u);
    EXPECT_EQ(sent.texts[3], "CO Concentration: 52 ppm");
    EXPECT_EQ(std::vector<int>(flags, flags + 3), (std::vector<int>{0, 0, 0}));
}

// A threshold is read as blanks, a sign and digits, up to the first other character, then held to
// the int range. "99999999999" becomes 2147483647, so 2000000000 lies below it and 3e9 above;
// "-99999999999" becomes -2147483648, which -2e9 reaches and -3e9 does not. Infinity compares like
// any large number, while NaN reaches no threshold, not even the lowest.
TEST_F(Policy, ThresholdTexts) {
    struct {
        const char *threshold;
        const char *line;
        bool qualifies;
    } cases[] = {
        {"40", "Temperature: 40°C", true}, // equal qualifies
        {"40", "Temperature: 39.99°C", false},
        {"30.9", "Temperature: 30°C", true}, // acts as 30
        {"30.9", "Temperature: 29.9°C", false},
        {"", "Temperature: 0°C", true}, // no digits act as 0
        {"", "Temperature: -0.5°C", false},
        {"abc", "Temperature: 0°C", true},
        {"abc", "Temperature: -1°C", false},
        {" \t45x", "Temperature: 44°C", false}, // leading blanks skipped, digits up to the x
        {" \t45x", "Temperature: 45°C", true},
        {"-5", "Temperature: -5°C", true},
        {"99999999999", "Temperature: 2000000000°C", false}, // clamped to the int range
        {"99999999999", "Temperature: 3e9°C", true},
        {"-99999999999", "Temperature: -3e9°C", false},
        {"-99999999999", "Temperature: -2e9°C", true},
        {"40", "Temperature: nan°C", false},
        {"-99999999999", "Temperature: -nan°C", false},
        {"99999999999", "Temperature: inf°C", true},
        {"-99999999999", "Temperature: -inf°C", false},
    };
    for (const auto &c : cases) {
        conf.temperature = c.threshold;
        // The flag pointers can stay unset here: a single line brings the count to 1 at most, and
        // a flag is looked at on the second qualifying reading.
        data = DATA();
        std::string log = feed({c.line});
        EXPECT_EQ(log.find("请注意室内温度") != std::string::npos, c.qualifies)
            << c.threshold << " / " << c.line << ": " << log;
        EXPECT_EQ(data.ds18b20_num, c.qualifies ? 1 : 0) << c.threshold << " / " << c.line;
    }
}

// The window flag is tested, mailed and lowered under the record's lock;
// the first alert's mail comes before it. A lock that could not be taken
// still leaves the flag used, and is not let go.
TEST_F(Policy, TheWindowFlagIsUsedUnderTheRecordsLock) {
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "lock taken" : "lock not taken");
        data = DATA();
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
        flags[1] = 1;
        // Follows the lock as process_line sees it: set when the lock is granted, cleared by
        // unlock. The mail action notes its value, which shows for each mail whether the lock was
        // held.
        bool held = false;
        int locks = 0, unlocks = 0;
        std::vector<bool> mailed_holding;
        // Starts from the Recorder's actions, so the log still goes there, and replaces the three
        // that matter for the order.
        Actions act = sent.actions();
        act.lock = [&] {
            locks++;
            held = taken;
            return taken;
        };
        act.unlock = [&] {
            unlocks++;
            held = false;
        };
        act.mail = [&](const std::string &, const std::string &, const char *, Alert) {
            mailed_holding.push_back(held);
            return 0;
        };
        for (const char *l : {"CO Concentration: 60 ppm", "CO Concentration: 61 ppm"})
            process_line(l, conf, data, act, nullptr);
        // The 61 ppm line causes both mails: the first alert before the lock is asked for, then
        // the flag's mail after it. With the lock refused, the second mail goes out all the same,
        // with nothing held.
        EXPECT_EQ(mailed_holding, (std::vector<bool>{false, taken}));
        EXPECT_EQ(locks, 1);
        // Unlocking after a refusal would let go of a lock that somebody else may hold.
        EXPECT_EQ(unlocks, taken ? 1 : 0);
        EXPECT_EQ(flags[1], 0) << "lowered with its mail";
    }
}

TEST_F(Policy, ALockWhoseHolderDiedIsTakenOver) {
    SKIP_UNDER_EMULATION("qemu-user has no robust futexes (set_robust_list)");
    // The mutex has to exist before the fork and lie in memory both processes share; otherwise the
    // parent would not see the child's lock.
    if (mutex == nullptr) {
        ASSERT_EQ(create_mutex(), 0);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lock_mutex();
        // _exit skips the exit handlers and buffered output that the child has copied from the
        // test program.
        _exit(0); // dies holding the lock
    }
    int status;
    // Once the child has been waited for, it has surely died with the lock held. Without the wait
    // the parent might lock first and the test would show nothing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    lock_mutex(); // would wait for ever on a lock that is not robust
    unlock_mutex();
    // A robust mutex that is unlocked after its owner's death without being marked consistent can
    // no longer be locked. A result of 0 shows that lock_mutex did the marking.
    EXPECT_EQ(pthread_mutex_trylock(mutex), 0) << "the lock is usable again";
    unlock_mutex();
}

// What is said of a segment that cannot be got, for each reason.
TEST(Segments, WhatStandsOnAKeyIsDescribed) {
    // The first field says that a segment stands on the key; owner, mode and size follow, as the
    // expected texts show: {true, 0, 0600, 1} reads as uid 0, mode 0600, 1 bytes.
    Segment small{true, 0, 0600, 1, 0, 0};
    Segment foreign{true, 1000, 0600, 4, 0, 0};
    // EINVAL is the answer of shmget for a segment smaller than the size asked for, and EACCES the
    // one for missing permission. Each leads to advice of its own, while other errors get no
    // description.
    EXPECT_EQ(segment_problem(1, EINVAL, small, 0),
              "the segment for key 1 belongs to uid 0, mode 0600, 1 bytes: smaller than the 4 "
              "bytes a window flag needs; remove it (ipcrm -M 1)");
    EXPECT_EQ(segment_problem(2, EACCES, foreign, 65534),
              "the segment for key 2 belongs to uid 1000, mode 0600, 4 bytes, which uid 65534 may "
              "not use; remove it (ipcrm -M 2), or run orvex in an IPC namespace of its own (the "
              "shipped unit does)");
    EXPECT_EQ(segment_problem(3, ENOMEM, foreign, 0), "") << "the system's error says it all";
    EXPECT_EQ(segment_problem(3, EINVAL, Segment(), 0), "") << "nothing there to describe";
}

// Builds the line that goes to the log, not a command for a shell: quotes inside the text stay as
// they are. Control bytes are not written out here, so the caller passes them already in their
// shown form.
std::string mail_line(const std::string &address, const std::string &text) {
    return "pigeon -r \"" + address + "\" -s \"厨房危险(火灾)报警!!!\" -t \"" + text + "\"\n";
}

// send_mail against a real process: the stand-in pigeon on PATH.
class SendMail : public testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir();
        mkdir((dir + "/bin").c_str(), 0755);
        ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (dir + "/bin/pigeon").c_str()), 0);
        // Copied into a string at once, because a later setenv may leave the pointer from getenv
        // invalid.
        const char *path = getenv("PATH");
        saved_path = path != nullptr ? path : "";
        // PATH is replaced, not extended, so no installed pigeon can be found by mistake. A test
        // can then make the command missing by removing the link.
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
        // The wait belongs inside the capture, since the commands share this standard output and
        // may write to it until they end.
        return capture_stdout([&] {
            for (const std::string &t : texts)
                send_mail(address, t, alarm_subject);
            mail_wait_all();
        });
    }
    // Mails run side by side: the order they record in is not theirs to keep.
    Calls calls() {
        Calls c = pigeon_calls(dir + "/calls");
        // An expected list of several calls has to be sorted in the same way before it is
        // compared.
        std::sort(c.begin(), c.end());
        return c;
    }
    std::string dir, saved_path;
};

TEST_F(SendMail, AddressAndTextReachTheCommandUnchanged) {
    // An empty address is still passed, as an empty argument.
    const std::string line = "Kitchen danger \"$HOME\" `touch pwned`; $(touch pwned) 'x' \\ \r";
    std::string log = send("", {line});
    // In the logged line only, the carriage return is written out.
    std::string shown = line.substr(0, line.size() - 1) + "\\x0d";
    EXPECT_EQ(log, mail_line("", shown));
    EXPECT_EQ(calls(), Calls{mail_args("", line)});
    // Had a shell read the text, one of its touch commands would have made this file in the
    // working directory. The record above shows that the text arrived as a single argument,
    // carriage return included.
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(dir + "/pwned"));
}

TEST_F(SendMail, SeveralRunSideBySideAndAllAreReaped) {
    std::vector<std::string> texts;
    for (int i = 0; i < 9; i++) // more than may run at once
        texts.push_back("Kitchen danger " + std::to_string(i));
    std::string log = send(cook, texts);
    Calls expected;
    for (const std::string &t : texts)
        expected.push_back(mail_args(cook, t));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls(), expected);
    // With WNOHANG, waitpid returns 0 for a child still running and a process id for one that
    // waits to be reaped. The -1 means that there is no child left at all.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a mail command was left unreaped";
}

TEST_F(SendMail, MailsWaitInABoundedQueueWhileEverySlotIsTaken) {
    // Nothing reaps between the calls, as when the loop is busy with a burst:
    // four start, 256 wait, the next one is not sent.
    std::vector<std::string> texts;
    // 4 + 256 + 1 is 261 mails, one more than the slots and the queue hold together.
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
    // Slots and queue fill in the order of the calls, so the refused mail is the last one. The
    // other 260 must all be in the record.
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
    // The counter runs down to 0, after which calls go through to child_start, so a retry succeeds
    // in the end. A failing call leaves child untouched.
    if (spawn_failures > 0) {
        spawn_failures--;
        return spawn_error;
    }
    return child_start(child, argv, setup, timeout);
}

// Four mails run, thirteen wait; then starting fails. For a lack of
// resources the mails go on waiting and start on a retry; a missing program
// fails that mail alone.
TEST_F(SendMail, ASpawnThatFailsForALackOfResourcesLeavesTheMailsWaiting) {
    // Follows the reason in the error output. EAGAIN strikes twice in the first row, yet the text
    // is expected once: one notice when starting fails and one when it works again.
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
            // Failures begin only now, when four mails have started for real and hold the slots.
            // They therefore strike the 13 that wait, at the moment mail_wait_all tries to start
            // them.
            spawn_failures = c.failures;
            spawn_error = c.error;
            mail_spawn = failing_spawn;
            mail_wait_all();
            // mail_spawn is shared by the whole program, so the real function goes back in before
            // another test sends.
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

TEST_F(SendMail, TheCommandLineIsLoggedBeforeTheCommandWrites) {
    setenv("PIGEON_SAY", "pigeon says: sent", 1);
    EXPECT_EQ(send(cook, {"Kitchen danger"}),
              mail_line(cook, "Kitchen danger") + "pigeon says: sent\n");
}

TEST_F(SendMail, AMissingCommandIsSaidOnStandardErrorAndInTheLog) {
    SKIP_UNDER_EMULATION("qemu-user's posix_spawn succeeds for a missing program");
    unlink((dir + "/bin/pigeon").c_str());
    testing::internal::CaptureStderr();
    std::string log = send(cook, {"Temperature: 42°C"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pigeon: No such file or directory\n");
    // The command line is logged although nothing ran: it records the trigger, and the line after
    // it tells that the mail was lost.
    EXPECT_EQ(log, mail_line(cook, "Temperature: 42°C") +
                       "mail not sent: pigeon could not be started: No such file or directory\n");
}

} // namespace
