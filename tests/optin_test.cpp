// The opt-in rules in process, on a clock of the test's own: the all-clear
// mails beside the specified rules, and the hourly limit of danger mails.
#include "orvex/policy.h"
#include "orvex/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using std::chrono::seconds;

size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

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
        setenv("TZ", "UTC", 1);
        tzset();
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
        policy.now = std::chrono::steady_clock::time_point(seconds(100000));
        policy.wall = 1766253600; // 2025-12-20 18:00:00 UTC
    }
    Actions actions() {
        Actions a;
        a.log = [this](const char *line) { log += line; };
        a.mail = [this](const std::string &to, const std::string &text, const char *subject,
                        Alert alert) {
            EXPECT_EQ(to, cook);
            // Each mail says what it is, for its push message's priority.
            Alert meant = std::string(subject) == "厨房恢复正常"             ? Alert::all_clear
                          : text.find("Kitchen danger") != std::string::npos ? Alert::danger
                                                                             : Alert::threshold;
            EXPECT_EQ(alert, meant) << subject << ": " << text;
            mails.push_back({subject, text});
            return 0;
        };
        a.reading = [](const Kind &, float) {};
        a.danger = [] {};
        a.link = [](bool) {};
        a.lock = [] { return true; }; // no timer here: the test sets the flags
        a.unlock = [] {};
        return a;
    }
    // Each line, one second after the one before.
    void feed(const std::vector<std::string> &lines, bool with_policy = true) {
        Actions act = actions();
        for (const std::string &l : lines) {
            process_line(l.c_str(), conf, data, act, with_policy ? &policy : nullptr);
            tick(seconds(1));
        }
    }
    void tick(std::chrono::seconds s) {
        policy.now += s;
        policy.wall += s.count();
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

// The all-clear sequence and the window rules beside it: up to the all
// clear, the specified mails, counters and flags are the same with the rule
// as without it; the all clear arms the first alert again.
TEST_F(OptIn, AllClearComesOnceAfterAMailAndChangesNoSpecifiedState) {
    struct {
        const char *what;
        int flag_before; // the room temperature window flag
        std::vector<std::string> lines;
        std::vector<Mail> mails;
        int first_after; // the first-alert flag at the end
    } cases[] = {
        {"after the first alert, three readings below",
         0,
         {hot, hot, cool, cool, cool},
         {alarm, clear_3},
         1},
        {"never after a trigger that did not mail", 0, {cool, cool, cool}, {}, 1},
        {"a reading at the threshold starts the count again",
         0,
         {hot, hot, cool, cool, "Temperature: 40°C", cool, cool, cool},
         {alarm, clear_3},
         1},
        {"NaN counts neither way",
         0,
         {hot, hot, cool, "Temperature: nan°C", cool, cool},
         {alarm, clear_3},
         1},
        {"once: more readings below say nothing more",
         0,
         {hot, hot, cool, cool, cool, cool, cool},
         {alarm, clear_3},
         1},
        {"alert, all clear, heat again: the next trigger mails at once, as a first alert",
         0,
         {hot, hot, cool, cool, cool, hot, hot, cool, cool, cool},
         {alarm, clear_3, alarm, clear_3},
         1},
        {"alert, all clear, one reading over: it counts from nought",
         0,
         {hot, hot, hot, cool, cool, cool, hot, cool},
         {alarm, clear_3},
         1},
        {"no all clear yet: the window rules as specified",
         0,
         {hot, hot, cool, cool, hot, hot},
         {alarm},
         0},
        {"the window mail of an open window arms it again",
         1,
         {hot, hot, cool, cool, cool}, // first alert and window mail at once
         {alarm, alarm, clear_3},
         1},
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
        auto first_clear = std::find_if(mails.begin(), mails.end(),
                                        [](const Mail &m) { return m.subject == "厨房恢复正常"; });
        std::vector<Mail> before(mails.begin(), first_clear);
        specified.resize(std::min(specified.size(), before.size()));
        EXPECT_EQ(before, specified) << "the specified mails, unchanged until the all clear";
        EXPECT_EQ(data.ds18b20_1st, c.first_after);
        if (first_clear == mails.end()) {
            EXPECT_EQ(data.ds18b20_num, without.ds18b20_num);
        }
        EXPECT_EQ(flags[0], flag_without) << "the window is the timer's alone";
    }
}

// The danger's all clear (and a quantity's) needs readings that show it:
// reports that kept coming without danger for the whole time. Neither a
// node that fell silent nor a lost link earns one; reports that come again
// after either start the time afresh.
TEST_F(OptIn, TheAllClearNeedsReportsThatShowIt) {
    const std::string report = "CO Concentration: 2 ppm";
    const Mail danger_alarm = {"厨房危险(火灾)报警!!!", "Kitchen danger"};
    const Mail danger_clear = {"厨房恢复正常", "No danger report for 60 s; the last one came at "
                                               "2025-12-20 18:00:01."};
    enum Step { REPORTS, SILENCE, LINK_LOST };
    struct {
        const char *what;
        std::vector<std::string> incident;      // the lines that mail
        std::vector<std::pair<Step, int>> then; // reports (one a second) or seconds
        std::vector<Mail> mails;                // by the end of `then`
        int reports_to_clear;                   // reports after it until the all clear comes
    } cases[] = {
        {"danger, then reports without danger",
         {"Kitchen danger", "Kitchen danger"},
         {{REPORTS, 60}},
         {danger_alarm, danger_clear},
         0},
        {"danger, then reports without danger that stop short of the time",
         {"Kitchen danger", "Kitchen danger"},
         {{REPORTS, 59}},
         {danger_alarm},
         1},
        {"danger, then the node falls silent",
         {"Kitchen danger", "Kitchen danger"},
         {{REPORTS, 10}, {SILENCE, 600}, {REPORTS, 30}},
         {danger_alarm},
         31},
        {"danger, then the link is lost",
         {"Kitchen danger", "Kitchen danger"},
         {{REPORTS, 30}, {LINK_LOST, 5}, {REPORTS, 30}},
         {danger_alarm},
         31},
        {"heat, then the link is lost between the readings below",
         {hot, hot},
         {{REPORTS, 0}, {LINK_LOST, 0}},
         {alarm},
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        data = DATA();
        data.ds18b20_shm = &flags[0];
        flags[0] = 0;
        mails.clear();
        policy = Policy();
        policy.now = std::chrono::steady_clock::time_point(seconds(100000));
        policy.wall = 1766253600; // 2025-12-20 18:00:00 UTC
        policy.settings.all_clear = true;
        policy.settings.all_clear_readings = 3;
        policy.settings.danger_clear_seconds = 60;
        bool heat = c.incident[0] == hot;
        const std::string below = heat ? cool : report;
        feed(c.incident);
        if (heat)
            feed({cool, cool}); // one short of the all clear
        for (const auto &[step, n] : c.then) {
            if (step == REPORTS)
                feed(std::vector<std::string>(size_t(n), below));
            else if (step == SILENCE)
                tick(seconds(n));
            else {
                policy_link_lost(policy);
                tick(seconds(n));
            }
        }
        EXPECT_EQ(mails, c.mails);
        // What shows it: reports without danger for the whole time again.
        auto cleared = [&] { return !mails.empty() && mails.back().subject == "厨房恢复正常"; };
        int fed = 0;
        for (; !cleared() && fed < 1000; fed++)
            feed({below});
        EXPECT_EQ(fed, c.reports_to_clear) << "reports until the all clear";
        size_t after = mails.size();
        feed(std::vector<std::string>(120, below));
        EXPECT_EQ(mails.size(), after) << "once";
    }
}

// After the all clear, a new fire is a new incident: neither the danger
// mails nor the held-back count of the one before carry over.
TEST_F(OptIn, TheAllClearClosesTheDangerIncident) {
    policy.settings.all_clear = true;
    policy.settings.danger_clear_seconds = 60;
    policy.settings.danger_mails_per_hour = 2;
    feed(std::vector<std::string>(5, "Kitchen danger")); // 2 mailed, 2 held back
    ASSERT_EQ(mails.size(), 2u);
    feed(std::vector<std::string>(61, "CO Concentration: 2 ppm"));
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[2], (Mail{"厨房恢复正常",
                              "No danger report for 60 s; the last one came at 2025-12-20 "
                              "18:00:04. 2 danger reports since 18:00 were not mailed (the hourly "
                              "limit)."}));
    EXPECT_NE(log.find("danger mails held back: 2 since 18:00\n"), std::string::npos) << log;
    tick(seconds(74 * 60));
    feed({"Kitchen danger"}); // the first report of a new fire mails, as after the first one
    ASSERT_EQ(mails.size(), 4u);
    EXPECT_EQ(mails[3].text, "Kitchen danger") << "what the all clear told is not told again";
}

// Danger every 4 s for two hours, at most 10 mails in any rolling hour.
TEST_F(OptIn, TheDangerMailLimitHoldsOverASimulatedHour) {
    policy.settings.danger_mails_per_hour = 10;
    std::vector<std::chrono::steady_clock::time_point> sent;
    Actions act = actions();
    auto start = policy.now;
    for (int i = 0; i < 1800; i++) {
        size_t before = mails.size();
        process_line("Kitchen danger", conf, data, act, &policy);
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
         (p = log.find("danger mails held back: 10 mailed in the last hour, the limit\n", p)) !=
         std::string::npos;
         p++)
        held_lines++;
    EXPECT_EQ(danger_lines, 1800u);
    EXPECT_EQ(held_lines, 2u) << "once each time the limit starts to bite";
    // The first mail after the hour says what was held back, and since when.
    EXPECT_EQ(mails[10].text, "Kitchen danger ... and 890 more danger reports since 18:00");
    EXPECT_EQ(sent[10] - start, seconds(3604));
    // The log says the count when the hold ends, with that mail; the second
    // hour's hold has not ended yet.
    EXPECT_EQ(occurrences(log, "danger mails held back: 890 since 18:00\n"), 1u);
    EXPECT_EQ(occurrences(log, " since "), 1u) << "no count before the hold ends";
    // Without the key: every danger report after the first mails.
    mails.clear();
    DATA fresh;
    data = fresh;
    feed(std::vector<std::string>(50, "Kitchen danger"), false);
    EXPECT_EQ(mails.size(), 49u);
}

} // namespace
