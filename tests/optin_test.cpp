// The opt-in rules in process, on a clock of the test's own: the all-clear
// mails beside the specified rules, and the hourly limit of danger mails.
#include "orvex/policy.h"
#include "orvex/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using std::chrono::seconds;

const std::string cook = "cook@example.org";

struct Mail {
    std::string subject, text;
    bool operator==(const Mail &o) const { return subject == o.subject && text == o.text; }
};
std::ostream &operator<<(std::ostream &os, const Mail &m) {
    return os << "{" << m.subject << ": " << m.text << "}";
}

class OptIn : public testing::Test {
  protected:
    void SetUp() override {
        if (mutex == nullptr) {
            ASSERT_EQ(create_mutex(), 0);
        }
        setenv("TZ", "UTC", 1);
        tzset();
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
        policy.now = std::chrono::steady_clock::time_point(seconds(100000));
        policy.wall = 1766253600; // 2025-12-20 18:00:00 UTC
    }
    Actions actions(bool with_policy) {
        Actions a;
        a.log = [this](const char *line) { log += line; };
        a.mail = [this](const std::string &to, const std::string &text, const char *subject) {
            EXPECT_EQ(to, cook);
            mails.push_back({subject, text});
            return 0;
        };
        a.reading = [](const char *, const char *) {};
        a.danger = [] {};
        a.link = [](bool) {};
        a.policy = with_policy ? &policy : nullptr;
        return a;
    }
    // Each line, one second after the one before.
    void feed(const std::vector<std::string> &lines, bool with_policy = true) {
        Actions act = actions(with_policy);
        for (const std::string &l : lines) {
            process_line(l.c_str(), conf, data, act);
            tick(seconds(1));
        }
    }
    void tick(std::chrono::seconds s) {
        policy.now += s;
        policy.wall += s.count();
        policy_check(policy, conf, actions(true));
    }
    CONF conf{cook, "40", "50", "900"};
    DATA data;
    int flags[3] = {0, 0, 0};
    struct Policy policy;
    std::vector<Mail> mails;
    std::string log;
};

const std::string hot = "Temperature: 45°C", cool = "Temperature: 22°C";
const Mail alarm = {"厨房危险(火灾)报警!!!", hot};
const Mail clear_3 = {"厨房恢复正常", "Room temperature is back below its threshold: 3 readings "
                                      "in a row under 40°C, the last one 22.000°C."};

// The all-clear sequence and the window rules beside it: the specified
// mails, counters and flags are the same with the rule as without it.
TEST_F(OptIn, AllClearComesOnceAfterAMailAndChangesNoSpecifiedState) {
    struct {
        const char *what;
        int flag_before; // the room temperature window flag
        std::vector<std::string> lines;
        std::vector<Mail> mails;
    } cases[] = {
        {"after the first alert, three readings below",
         0,
         {hot, hot, cool, cool, cool},
         {alarm, clear_3}},
        {"never after a trigger that did not mail", 0, {cool, cool, cool}, {}},
        {"a reading at the threshold starts the count again",
         0,
         {hot, hot, cool, cool, "Temperature: 40°C", cool, cool, cool},
         {alarm, clear_3}},
        {"NaN counts neither way",
         0,
         {hot, hot, cool, "Temperature: nan°C", cool, cool},
         {alarm, clear_3}},
        {"once: more readings below say nothing more",
         0,
         {hot, hot, cool, cool, cool, cool, cool},
         {alarm, clear_3}},
        {"a trigger inside the window, no mail: no new all clear",
         0,
         {hot, hot, cool, cool, cool, hot, hot, cool, cool, cool},
         {alarm, clear_3}},
        {"the window mail of an open window arms it again",
         1,
         {hot, hot, cool, cool, cool}, // first alert and window mail at once
         {alarm, alarm, clear_3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The specified run, without the rule.
        data = DATA();
        data.ds18b20_shm = &flags[0];
        flags[0] = c.flag_before;
        mails.clear();
        feed(c.lines, false);
        DATA without = data;
        int flag_without = flags[0];
        std::vector<Mail> specified = mails;
        // The same with it.
        data = DATA();
        data.ds18b20_shm = &flags[0];
        flags[0] = c.flag_before;
        mails.clear();
        policy = Policy();
        policy.settings.all_clear = true;
        policy.settings.all_clear_readings = 3;
        feed(c.lines);
        EXPECT_EQ(mails, c.mails);
        std::vector<Mail> alarms;
        std::copy_if(mails.begin(), mails.end(), std::back_inserter(alarms),
                     [](const Mail &m) { return m.subject != "厨房恢复正常"; });
        EXPECT_EQ(alarms, specified) << "the specified mails, unchanged";
        EXPECT_EQ(data.ds18b20_num, without.ds18b20_num);
        EXPECT_EQ(data.ds18b20_1st, without.ds18b20_1st);
        EXPECT_EQ(flags[0], flag_without);
    }
}

TEST_F(OptIn, DangerIsClearOnceNoReportHasComeForTheSilenceTime) {
    policy.settings.all_clear = true;
    policy.settings.danger_clear_seconds = 60;
    feed({"Kitchen danger", "Kitchen danger"}); // the second one mails
    ASSERT_EQ(mails.size(), 1u);
    tick(seconds(57)); // 58 s since the last report
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_EQ(policy_next_ms(policy), 2000) << "the 2 s left, never less";
    tick(seconds(2));
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1], (Mail{"厨房恢复正常", "No danger report for 60 s; the last one came at "
                                              "2025-12-20 18:00:01."}));
    tick(seconds(600));
    EXPECT_EQ(mails.size(), 2u) << "once";
    EXPECT_EQ(policy_next_ms(policy), -1);
    feed({"Kitchen danger"}); // logged, mailed (the counter stays at 1), armed again
    tick(seconds(60));
    EXPECT_EQ(mails.size(), 4u);
}

// Danger every 4 s for two hours, at most 10 mails in any rolling hour.
TEST_F(OptIn, TheDangerMailLimitHoldsOverASimulatedHour) {
    policy.settings.danger_mails_per_hour = 10;
    std::vector<std::chrono::steady_clock::time_point> sent;
    Actions act = actions(true);
    auto start = policy.now;
    for (int i = 0; i < 1800; i++) {
        size_t before = mails.size();
        process_line("Kitchen danger", conf, data, act);
        if (mails.size() > before)
            sent.push_back(policy.now);
        policy.now += seconds(4);
        policy.wall += 4;
    }
    for (size_t i = 0; i + 10 < sent.size(); i++)
        EXPECT_GE(sent[i + 10] - sent[i], seconds(3600)) << "11 mails within an hour";
    EXPECT_EQ(sent.size(), 20u) << "10 in the first hour, 10 in the second";
    // The reports are logged as specified; the held-back ones are not mailed.
    size_t danger_lines = 0, held_lines = 0;
    for (size_t p = 0;
         (p = log.find("Kitchen danger (fire) alarm detects CH4!!!\n", p)) != std::string::npos;
         p++)
        danger_lines++;
    for (size_t p = 0;
         (p = log.find("danger mails held back: 10 in the last hour\n", p)) != std::string::npos;
         p++)
        held_lines++;
    EXPECT_EQ(danger_lines, 1800u);
    EXPECT_EQ(held_lines, 2u) << "once each time the limit starts to bite";
    // The first mail after the hour says what was held back, and since when.
    EXPECT_EQ(mails[10].text, "Kitchen danger ... and 890 more danger reports since 18:00");
    EXPECT_EQ(sent[10] - start, seconds(3604));
    // Without the key: every danger report after the first mails.
    mails.clear();
    DATA fresh;
    data = fresh;
    feed(std::vector<std::string>(50, "Kitchen danger"), false);
    EXPECT_EQ(mails.size(), 49u);
}

} // namespace
