// What the guard makes of pigeon's report lines, with the clock a
// parameter: the states, what is said once, the waiter's news, and when the
// next delivery pass is due.
#include "capture.h"
#include "orvex/fate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using steady = std::chrono::steady_clock;

// What the code under test reported outwards, kept in call order. Both vectors grow over a whole
// test, so size checks count everything since SetUp, not just the latest call.
struct Told {
    std::vector<MailNews> news;
    std::vector<std::pair<bool, std::string>> hooked;
};

// Each test starts from a fresh fate_start with mail on and a made-up clock that only later()
// moves, so waits of a day take no real time and the expected delays are exact.
class Fate : public testing::Test {
  protected:
    void SetUp() override {
        Options o;
        o.mail.on = true;
        o.mail.host = "smtp.example.org";
        now = {steady::time_point(std::chrono::hours(1000)), 1797791520, 0};
        mail_refused_hook = [this](bool refused, const std::string &text) {
            told.hooked.push_back({refused, text});
        };
        fate_start(o, now);
    }
    void TearDown() override {
        // The hook captures this fixture and outlives it as a namespace-wide variable, so it has
        // to be cleared before the fixture is destroyed.
        mail_refused_hook = nullptr;
        fate_reset();
    }
    // Hands `lines` over as one pigeon's, with a waiter when `wait`; returns
    // what went to standard error and to the log (standard output).
    std::string lines(const std::vector<std::string> &ls, bool wait = false) {
        // Stays empty unless `wait` is set. It is a local, yet a test can get news from a later
        // call made without a waiter: the callback outlives this function.
        MailWaiter w;
        if (wait)
            w = [this](const MailNews &n) { told.news.push_back(n); };
        // The two streams are captured separately and joined with standard error first, so
        // expected texts follow that order and not the order of writing.
        testing::internal::CaptureStderr();
        std::string out = capture_stdout([&] {
            for (const std::string &l : ls)
                fate_line(l, &w, now);
        });
        return testing::internal::GetCapturedStderr() + out;
    }
    // Moves both clocks by the same amount, as real time would; moving one alone would make delays
    // and reported durations disagree.
    void later(int seconds) {
        now.steady += std::chrono::seconds(seconds);
        now.wall += seconds;
    }
    bool due(bool &forced) { return fate_pass_due(now.steady, forced); }
    Now now;
    Told told;
};

TEST_F(Fate, APassAtTheStartThenAsPigeonPacesIt) {
    bool forced = false;
    EXPECT_TRUE(due(forced)) << "a spool left from before goes at once";
    EXPECT_TRUE(forced);
    fate_pass_started();
    EXPECT_FALSE(due(forced));
    EXPECT_EQ(fate_next_ms(now.steady), -1) << "nothing is due while it runs";
    // In "left 2 5" the first number is the mails still waiting and the second the seconds until
    // the next try, which gives the 5000 ms below.
    std::string said =
        lines({"waiting 1.1-1 5 cannot reach smtp.example.org: Connection refused", "left 2 5"});
    fate_pass_ended(75, true, now);
    EXPECT_EQ(said, "mail: cannot reach smtp.example.org: Connection refused; the mails wait "
                    "on disk, tried again in 5 s\n");
    EXPECT_EQ(fate_next_ms(now.steady), 5000);
    // Probes both sides of the limit: not due after 4 s, due at exactly 5 s. A pass due by pacing
    // is not forced, unlike the one at the start or after a reload.
    later(4);
    EXPECT_FALSE(due(forced));
    later(1);
    EXPECT_TRUE(due(forced));
    EXPECT_FALSE(forced);
    // Another pass under way (pigeon says -1): looked at again in 5 s.
    fate_pass_started();
    lines({"left 2 -1"});
    fate_pass_ended(75, true, now);
    EXPECT_EQ(fate_next_ms(now.steady), 5000);
    // A reload tries at once, whatever the back-off.
    fate_reload(now);
    EXPECT_TRUE(due(forced));
    EXPECT_TRUE(forced);
    fate_pass_started();
    // The same -1 as above, but with no mail left: then no look in 5 s is planned and fate_next_ms
    // answers -1.
    lines({"delivered 1.1-1 smtp.example.org 250 Ok", "left 0 -1"});
    fate_pass_ended(0, true, now);
    EXPECT_FALSE(due(forced));
    EXPECT_EQ(fate_next_ms(now.steady), -1) << "nothing waits, nothing is due";
    EXPECT_EQ(mail_fates().state, MailFates::clear);
    EXPECT_EQ(mail_fates().delivered, 1);
}

TEST_F(Fate, APassThatEndsWithoutAWordIsTriedAgainInAMinuteSaidOnce) {
    fate_pass_started();
    // One capture spans both failed passes, so the exact comparison at the end also proves that
    // the second one, which never started, adds no text.
    testing::internal::CaptureStderr();
    fate_pass_ended(-1, false, now);
    bool forced;
    EXPECT_EQ(fate_next_ms(now.steady), 60000);
    later(60);
    EXPECT_TRUE(due(forced));
    fate_pass_started();
    fate_pass_ended(fate_not_started, false, now);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "mail: the delivery pass (pigeon -q) was killed at its time-out without "
                   "saying what is left; tried again every 60 s\n");
}

TEST_F(Fate, AHeldAccountIsSaidOnceOnEveryChannelAndOnceADay) {
    const std::string why = "smtp.example.org refused the login: 535 5.7.8 bad credentials";
    std::string said = lines({"queued 2.2-2", "held 2.2-2 300 " + why, "left 3 300"}, true);
    EXPECT_TRUE(mail_held());
    // The 300 s of the report are printed as 5 min. The "mail: HELD" line comes from standard
    // error, the "mail held" line from standard output.
    EXPECT_EQ(said, "mail: HELD: " + why +
                        "; the mails wait on disk, tried again every 5 min and at once after "
                        "systemctl restart orvex (a changed password) or reload "
                        "(orvex.conf)\nmail held: " +
                        why + "\n");
    ASSERT_EQ(told.hooked.size(), 1u);
    EXPECT_TRUE(told.hooked[0].first);
    EXPECT_EQ(told.hooked[0].second,
              "mail is refused: " + why + "; the mails wait on disk until it is mended");
    ASSERT_EQ(told.news.size(), 2u);
    EXPECT_FALSE(told.news[0].final);
    EXPECT_EQ(told.news[0].said, "queued, on its way to smtp.example.org");
    // Held is the last word for the waiter, although the mail itself stays on disk and may still
    // be delivered.
    EXPECT_TRUE(told.news[1].final);
    EXPECT_FALSE(told.news[1].ok);
    EXPECT_EQ(told.news[1].said, "HELD: " + why + "; the test mail waits on disk with the others");
    // Each try and each new mail says held again: nothing more is said.
    later(300);
    EXPECT_EQ(lines({"held 3.3-3 300 " + why, "left 4 300"}), "");
    EXPECT_EQ(told.hooked.size(), 1u);
    nlohmann::json j = fate_json();
    EXPECT_EQ(j["state"], "held");
    EXPECT_EQ(j["said"], why);
    // The count follows the newest "left" line even when nothing is printed: 3 before, 4 now.
    EXPECT_EQ(j["waiting"], 4);
    // A day later, while it lasts, once more on the journal.
    later(86400);
    // The daily reminder goes to standard error only: the exact match leaves no room for a "mail
    // held" line, and the hook's count further down shows no call for it.
    EXPECT_EQ(lines({"held 3.3-3 300 " + why}),
              "mail: HELD: " + why +
                  "; the mails wait on disk, tried again every 5 min and at once after "
                  "systemctl restart orvex (a changed password) or reload (orvex.conf)\n");
    // Mended: said as over, on every channel too.
    said = lines({"delivered 2.2-2 smtp.example.org 250 2.0.0 Ok: queued as 4F3A", "left 3 0"});
    EXPECT_FALSE(mail_held());
    // The duration runs from the first held report, not from the reminder: 300 + 86400 = 86700 s.
    EXPECT_NE(said.find("mail: smtp.example.org takes the mails again after 86700 s: 250 2.0.0 "
                        "Ok: queued as 4F3A\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("mail no longer held: smtp.example.org took a mail\n"), std::string::npos)
        << said;
    // Two calls in all, one when the hold began and one when it ended.
    ASSERT_EQ(told.hooked.size(), 2u);
    EXPECT_FALSE(told.hooked[1].first);
}

// The waiter is tied to the id of its mail, 4.4-4. Later calls pass an empty waiter, and news
// still reaches the first one when that id turns up.
TEST_F(Fate, TheWaiterHearsItsOwnMailFromWhicheverPigeonSaysIt) {
    // The test's pigeon queued it and ended; a pass delivers it later.
    lines({"queued 4.4-4", "waiting 4.4-4 5 smtp.example.org greets with a refusal: 421 later",
           "left 1 5"},
          true);
    ASSERT_EQ(told.news.size(), 2u);
    EXPECT_EQ(told.news[1].said,
              "smtp.example.org greets with a refusal: 421 later; trying again in 5 s");
    EXPECT_FALSE(told.news[1].final);
    // Another mail's fate is not this one's.
    lines({"delivered 5.5-5 smtp.example.org 250 other"});
    EXPECT_EQ(told.news.size(), 2u);
    // The refusal alone brings no news; it is kept until the delivered line and joined to it. So
    // the count rises by one, from 2 to 3, with a single final message that is not ok.
    lines({"refused 4.4-4 owner@example.org 550 5.1.1 no such user",
           "delivered 4.4-4 smtp.example.org 250 Ok"});
    ASSERT_EQ(told.news.size(), 3u);
    EXPECT_TRUE(told.news[2].final);
    EXPECT_FALSE(told.news[2].ok) << "one recipient did not get it";
    EXPECT_EQ(told.news[2].said, "accepted by smtp.example.org: 250 Ok; refused for "
                                 "owner@example.org: 550 5.1.1 no such user");
    EXPECT_EQ(mail_fates().refused, 1);
    EXPECT_EQ(mail_fates().refusal, "owner@example.org: 550 5.1.1 no such user");
}

// Uses no fixture, since SetUp would switch mail on. It therefore has to call fate_reset itself,
// or its state would leak into the next test.
TEST(FateSendmail, WithoutModuleMailNoPassAndTheMailIsHandedOn) {
    Options o;
    Now now = {steady::now(), 1797791520, 0};
    fate_start(o, now);
    bool forced;
    EXPECT_FALSE(fate_pass_due(now.steady, forced));
    MailNews got;
    MailWaiter w = [&](const MailNews &n) { got = n; };
    EXPECT_EQ(fate_line("handed sendmail", &w, now), FateLine::handed);
    EXPECT_TRUE(got.final && got.ok);
    EXPECT_EQ(got.said, "handed to sendmail (delivery not confirmed)");
    nlohmann::json j = fate_json();
    EXPECT_EQ(j["confirmed"], false);
    // A mail handed to sendmail counts as delivered, while "confirmed" stays false to show that
    // the count rests on the hand-over alone.
    EXPECT_EQ(j["delivered"], 1);
    fate_reset();
}

} // namespace
