// The alarm rules in process, with a recording mail action.
#include "emulation.h"
#include "orvex/orvex.h"
#include "orvex/rules.h"
#include "orvex/window.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

const std::string cook = "cook@example.org";
const std::string danger = "Kitchen danger (fire) alarm detects CH4!!!\n";

// Feeds report lines to process_line with a Recorder in place of real mail. The window flags,
// which data reaches through pointers, are plain ints of the fixture, so a test can raise one by
// hand and see whether a mail lowered it.
class Rules : public testing::Test {
  protected:
    void SetUp() override {
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
    }
    // Processes each line; returns what the log got.
    std::string feed(const std::vector<std::string> &lines) {
        // The log starts afresh with each feed, but the mails do not: sent.texts() grows over all
        // feeds of a test, and the counts in data carry on too.
        Actions act = sent.actions();
        sent.log.clear();
        for (const std::string &l : lines)
            process_line(l.c_str(), conf, data, act, nullptr);
        return sent.log;
    }
    // The thresholds are for room temperature, CO and CO2, in the same order as the flags below.
    CONF conf{cook, "40", "50", "900"};
    DATA data;
    int flags[3] = {0, 0, 0}; // room temperature, CO, CO2
    Recorder sent;
};

// The warning logged for a qualifying reading. The value is passed as text because the log shows
// three decimals, "41.000" for a line that says 41; n is the running count, 1 or 2.
std::string warn_temperature(const char *value, int n) {
    return std::string("请注意室内温度") + value + "°C超过" + std::to_string(n) + "次!\n";
}

TEST_F(Rules, Cases) {
    // Two readings at or over the threshold make a trigger, and the count then starts again: 41,
    // 42, 43, 44 log the counts 1, 2, 1, 2. The trigger at 42 mails as the first alert; the one at
    // 44 finds the flag at 0 and stays silent. With the flag already at 1, the first trigger mails
    // for both reasons, hence two identical texts.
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
        // A new DATA drops the counts and the spent first alerts of the row before, but also the
        // pointers set by SetUp, so these must be set again.
        data = DATA();
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
        sent = Recorder();
        std::copy(c.flags_before.begin(), c.flags_before.end(), flags);
        EXPECT_EQ(feed(c.lines), c.log);
        EXPECT_EQ(sent.texts(), c.mails);
        EXPECT_EQ(std::vector<int>(flags, flags + 3), c.flags_after);
        // The recorder's addresses, mails and alerts run in parallel, one entry a mail.
        for (size_t i = 0; i < sent.texts().size(); i++) {
            EXPECT_EQ(sent.addresses[i], cook);
            EXPECT_EQ(sent.mails[i].subject, "厨房危险(火灾)报警!!!");
            // One subject for both rules: the rule that mails says which.
            bool danger_mail = sent.mails[i].text.find("Kitchen danger") == 0;
            EXPECT_EQ(sent.alerts[i], danger_mail ? Alert::danger : Alert::threshold)
                << sent.mails[i].text;
        }
    }
}

TEST_F(Rules, TheWindowFlagLetsOneMoreMailOutAfterTheFirstAlert) {
    feed({"Temperature: 41°C", "Temperature: 42°C"});
    ASSERT_EQ(sent.texts().size(), 1u);
    // The first alert is spent by the trigger at 42; from here on a mail needs the flag.
    EXPECT_EQ(data.ds18b20_1st, 0);
    feed({"Temperature: 43°C", "Temperature: 44°C"}); // inside the window: nothing
    EXPECT_EQ(sent.texts().size(), 1u);
    flags[0] = 1; // a tick of the timer
    // Two triggers meet one raised flag: 46 mails and lowers it, so 48 finds it at 0 and sends
    // nothing.
    feed({"Temperature: 45°C", "Temperature: 46°C", "Temperature: 47°C", "Temperature: 48°C"});
    EXPECT_EQ(sent.texts(), (std::vector<std::string>{"Temperature: 42°C", "Temperature: 46°C"}));
    EXPECT_EQ(flags[0], 0);
    // An even number of qualifying readings leaves no half-finished pair behind.
    EXPECT_EQ(data.ds18b20_num, 0);
}

TEST_F(Rules, TheThreeQuantitiesAreIndependent) {
    feed({"Temperature: 41°C", "Temperature: 41°C", "CO Concentration: 51 ppm",
          "CO Concentration: 51 ppm", "CO2 Concentration: 901 ppm", "CO2 Concentration: 901 ppm"});
    ASSERT_EQ(sent.texts().size(), 3u); // each quantity's first alert
    flags[1] = 1;                       // only CO's window opens
    // All three reach a second trigger, but only CO has its flag raised. Temperature and CO2 come
    // first, so a flag shared by mistake would be used up before CO's turn.
    feed({"Temperature: 41°C", "Temperature: 41°C", "CO2 Concentration: 901 ppm",
          "CO2 Concentration: 901 ppm", "CO Concentration: 52 ppm", "CO Concentration: 52 ppm"});
    ASSERT_EQ(sent.texts().size(), 4u);
    EXPECT_EQ(sent.texts()[3], "CO Concentration: 52 ppm");
    EXPECT_EQ(std::vector<int>(flags, flags + 3), (std::vector<int>{0, 0, 0}));
}

TEST_F(Rules, ThresholdTexts) {
    // The numbers past the int range act as its ends: 99999999999 becomes 2147483647, so
    // 2000000000 stays below it and 3e9 reaches it. NaN qualifies against no threshold, not even
    // the lowest, while inf reaches the highest.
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
        // One reading per row brings the count to 1 at most, short of the second that triggers, so
        // the flag pointers need not be set again here.
        data = DATA();
        std::string log = feed({c.line});
        // The reading itself is logged either way; only the warning tells whether it qualified,
        // and the count must agree with it.
        EXPECT_EQ(log.find("请注意室内温度") != std::string::npos, c.qualifies)
            << c.threshold << " / " << c.line << ": " << log;
        EXPECT_EQ(data.ds18b20_num, c.qualifies ? 1 : 0) << c.threshold << " / " << c.line;
    }
}

// A threshold's text is read as strtol reads it, clamped to the int range,
// however many digits it has.
TEST(ThresholdValue, ReadsAsStrtolDoes) {
    // Covers blanks, signs, both sides of the int and 64-bit limits, and numbers too long for
    // either. The last text begins with a UTF-8 no-break space, which is not skipped as a blank,
    // so the 5 is not reached and the value is 0. It is written as two literals because \xa05
    // would be read as one hex escape.
    for (const char *text : {"",
                             "0",
                             "40",
                             "+40",
                             "-40",
                             "  \t\n\v\f\r12x",
                             "+",
                             "-",
                             "+-1",
                             "1 2",
                             "4.9",
                             "abc",
                             "2147483647",
                             "2147483648",
                             "-2147483648",
                             "-2147483649",
                             "999999999999999999",
                             "9999999999999999999",
                             "-9999999999999999999",
                             "9223372036854775807",
                             "9223372036854775808",
                             "-9223372036854775809",
                             "000000000000000000000042",
                             "123456789012345678901234567890",
                             "\xc2\xa0"
                             "5"}) {
        long want = strtol(text, nullptr, 10);
        // strtol already stops at the ends of long; this narrows its result further to those of
        // int.
        want = std::max<long>(INT_MIN, std::min<long>(INT_MAX, want));
        EXPECT_EQ(threshold_value(text), want) << '"' << text << '"';
    }
}

// The window flag is tested, mailed and lowered under the record's lock;
// the first alert's mail comes before it. A lock that could not be taken
// still leaves the flag used, and is not let go.
TEST_F(Rules, TheWindowFlagIsUsedUnderTheRecordsLock) {
    // CO's flag is up, so the second reading mails twice: first as the first alert, before the
    // lock is asked for, then for the flag, after it. That gives {false, true} with the lock taken
    // and {false, false} without.
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "lock taken" : "lock not taken");
        data = DATA();
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
        flags[1] = 1;
        bool held = false;
        int locks = 0, unlocks = 0;
        std::vector<bool> mailed_holding;
        Actions act = sent.actions();
        act.lock = [&] {
            locks++;
            // Set to the outcome, not simply to true, so that a mail after a failed lock is
            // recorded as sent without it.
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
        // Calls process_line directly, since feed would build fresh actions and lose the lock,
        // unlock and mail set above.
        for (const char *l : {"CO Concentration: 60 ppm", "CO Concentration: 61 ppm"})
            process_line(l, conf, data, act, nullptr);
        EXPECT_EQ(mailed_holding, (std::vector<bool>{false, taken}));
        EXPECT_EQ(locks, 1);
        // An unlock after a failed lock would let go of something this caller does not hold.
        EXPECT_EQ(unlocks, taken ? 1 : 0);
        EXPECT_EQ(flags[1], 0) << "lowered with its mail";
    }
}

} // namespace
