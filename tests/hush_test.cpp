// The hush's rules, with the clock as a parameter: what is held, what goes
// through, when it ends and what its end re-arms.
#include "orvex/hush.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 2026-12-20 18:32:00 UTC (the tests run with TZ=UTC).
const time_t t0 = 1797791520;

// One step of a table: at t0 + `at` seconds, either a command (`minutes`
// > 0 a hush, 0 the default hush, -1 hush off, -2 only the turn's tick) or a
// mail asked for (`what` a quantity, `reading` against `threshold`), or a
// reading at or above its threshold asking whether it sends a held mail.
struct Step {
    int at;
    enum { HUSH, OFF, TICK, MAIL, RELEASE } kind;
    int minutes;
    HushMail what;
    // Read by MAIL steps alone; the other kinds leave both at 0.
    double reading, threshold;
    // What is expected: the mail's yes or no (or the command's status), and
    // the line said.
    int expected;
    // An empty string means that nothing may be said. The comparison is exact, so a line feed at
    // the end, or its absence, counts.
    std::string line;
};

void run(const char *name, const std::vector<Step> &steps, const HushSettings &s,
         std::vector<bool> rearm_at_end = {}) {
    Hush h;
    HushEnd last;
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &st = steps[i];
        SCOPED_TRACE(std::string(name) + ", step " + std::to_string(i));
        time_t now = t0 + st.at;
        std::string line;
        HushEnd e;
        switch (st.kind) {
        case Step::HUSH:
            EXPECT_EQ(hush_start(h, s, st.minutes, now, line), st.expected);
            break;
        case Step::OFF:
            e = hush_off(h, now);
            line = e.line;
            EXPECT_EQ(int(e.ended), st.expected);
            break;
        case Step::TICK:
            e = hush_tick(h, now);
            line = e.line;
            EXPECT_EQ(int(e.ended), st.expected);
            break;
        case Step::MAIL:
            e = hush_tick(h, now);
            EXPECT_FALSE(e.ended) << "a tick table ends hushes with TICK steps";
            EXPECT_EQ(int(hush_may_mail(h, s, st.what, st.reading, st.threshold, now, line)),
                      st.expected);
            break;
        case Step::RELEASE:
            EXPECT_EQ(int(hush_release(h, s, st.what, st.reading, st.threshold, now, line)),
                      st.expected);
            break;
        }
        if (e.ended)
            last = e;
        EXPECT_EQ(line, st.line);
    }
    if (!rearm_at_end.empty()) {
        ASSERT_TRUE(last.ended) << name;
        for (int q = 0; q < hush_quantities; q++)
            EXPECT_EQ(last.rearm[q], rearm_at_end[size_t(q)]) << name << ", quantity " << q;
    }
}

const std::string held_until_42 = "hush: threshold mails held until 18:42:00\n";
const std::string over = "hush: over, threshold mails go out again\n";

TEST(Hush, TheRulesStepByStep) {
    HushSettings s; // the defaults: 10 minutes at most, override at 2 times
    run("held, danger, override, expiry, re-arm",
        {
            {0, Step::MAIL, 0, HUSH_CO, 60, 50, 1, ""},
            {0, Step::HUSH, 0, HUSH_OTHER, 0, 0, 0, held_until_42},
            {10, Step::MAIL, 0, HUSH_CO, 60, 50, 0, "hush: held the CO mail (60.000 ppm)\n"},
            {20, Step::MAIL, 0, HUSH_ROOM, 45.5, 40, 0,
             "hush: held the room temperature mail (45.500°C)\n"},
            {30, Step::MAIL, 0, HUSH_OTHER, 1, 0, 1, ""},
            {40, Step::MAIL, 0, HUSH_CO2, 1800, 900, 1,
             "hush: the CO2 mail goes out (1800.000 ppm, at or above 2 times its threshold)\n"},
            {50, Step::MAIL, 0, HUSH_CO2, 1799.5, 900, 0,
             "hush: held the CO2 mail (1799.500 ppm)\n"},
            {599, Step::TICK, 0, HUSH_OTHER, 0, 0, 0, ""},
            {599, Step::MAIL, 0, HUSH_CO, 99, 50, 0, "hush: held the CO mail (99.000 ppm)\n"},
            {600, Step::TICK, 0, HUSH_OTHER, 0, 0, 1, over},
            {600, Step::MAIL, 0, HUSH_CO, 60, 50, 1, ""},
            {601, Step::TICK, 0, HUSH_OTHER, 0, 0, 0, ""},
        },
        s, {true, true, true});
    run("hush off re-arms only what was held",
        {
            {0, Step::HUSH, 3, HUSH_OTHER, 0, 0, 0, "hush: threshold mails held until 18:35:00\n"},
            {5, Step::MAIL, 0, HUSH_CO2, 1000, 900, 0, "hush: held the CO2 mail (1000.000 ppm)\n"},
            {6, Step::OFF, 0, HUSH_OTHER, 0, 0, 1, "hush: off, threshold mails go out again\n"},
            {7, Step::MAIL, 0, HUSH_CO2, 1000, 900, 1, ""},
            {8, Step::OFF, 0, HUSH_OTHER, 0, 0, 0, ""},
        },
        s, {false, false, true});
    run("refusal over the maximum, and a new hush replaces the old one's end",
        {
            {0, Step::HUSH, 11, HUSH_OTHER, 0, 0, 64,
             "hush: refused: 11 minutes is longer than HUSH_MAX_MINUTES (10)"},
            {1, Step::MAIL, 0, HUSH_CO, 60, 50, 1, ""},
            {0, Step::HUSH, 1, HUSH_OTHER, 0, 0, 0, "hush: threshold mails held until 18:33:00\n"},
            {30, Step::HUSH, 10, HUSH_OTHER, 0, 0, 0,
             "hush: threshold mails held until 18:42:30\n"},
            {61, Step::TICK, 0, HUSH_OTHER, 0, 0, 0, ""},
            {61, Step::MAIL, 0, HUSH_CO, 60, 50, 0, "hush: held the CO mail (60.000 ppm)\n"},
            {630, Step::TICK, 0, HUSH_OTHER, 0, 0, 1, over},
        },
        s, {false, true, false});
    run("a held mail is owed until a reading past the override sends it",
        {
            {0, Step::HUSH, 0, HUSH_OTHER, 0, 0, 0, held_until_42},
            // Nothing held: a reading past the override waits for its trigger.
            {1, Step::RELEASE, 0, HUSH_CO, 100, 50, 0, ""},
            {2, Step::MAIL, 0, HUSH_CO, 99, 50, 0, "hush: held the CO mail (99.000 ppm)\n"},
            {3, Step::RELEASE, 0, HUSH_CO, 99.9, 50, 0, ""},
            {3, Step::RELEASE, 0, HUSH_ROOM, 100, 40, 0, ""},
            {4, Step::RELEASE, 0, HUSH_CO, 100, 50, 1,
             "hush: the CO mail goes out (100.000 ppm, at or above 2 times its threshold)\n"},
            // Paid: the next one is the rules' again, and the end re-arms nothing.
            {5, Step::RELEASE, 0, HUSH_CO, 120, 50, 0, ""},
            {6, Step::MAIL, 0, HUSH_ROOM, 41, 40, 0,
             "hush: held the room temperature mail (41.000°C)\n"},
            {7, Step::OFF, 0, HUSH_OTHER, 0, 0, 1, "hush: off, threshold mails go out again\n"},
            // No hush: nothing is held, nothing owed.
            {8, Step::RELEASE, 0, HUSH_ROOM, 100, 40, 0, ""},
        },
        s, {true, false, false});
    HushSettings wide;
    wide.max_minutes = 60;
    wide.override = 1.5;
    wide.default_minutes = 10;
    run("the keys' values",
        {
            {0, Step::HUSH, 61, HUSH_OTHER, 0, 0, 64,
             "hush: refused: 61 minutes is longer than HUSH_MAX_MINUTES (60)"},
            {0, Step::HUSH, 60, HUSH_OTHER, 0, 0, 0, "hush: threshold mails held until 19:32:00\n"},
            {1, Step::MAIL, 0, HUSH_CO, 75, 50, 1,
             "hush: the CO mail goes out (75.000 ppm, at or above 1.5 times its threshold)\n"},
            {2, Step::MAIL, 0, HUSH_CO, 74.9, 50, 0, "hush: held the CO mail (74.900 ppm)\n"},
        },
        wide);
    HushSettings narrow;
    narrow.max_minutes = 5;
    run("a plain hush under a limit below the default",
        {
            {0, Step::HUSH, 0, HUSH_OTHER, 0, 0, 0, "hush: threshold mails held until 18:37:00\n"},
            {0, Step::HUSH, 6, HUSH_OTHER, 0, 0, 64,
             "hush: refused: 6 minutes is longer than HUSH_MAX_MINUTES (5)"},
        },
        narrow);
}

// A restart is never hushed: the record lives in memory, and a new one
// holds nothing, whatever the clock says.
TEST(Hush, ARestartIsNeverHushed) {
    HushSettings s;
    Hush before;
    std::string line;
    ASSERT_EQ(hush_start(before, s, 10, t0, line), 0);
    Hush after_restart;
    EXPECT_FALSE(hush_on(after_restart, t0 + 1));
    // `line` still holds the message of the start above, so the empty line expected next also
    // requires this call to clear it.
    EXPECT_TRUE(hush_may_mail(after_restart, s, HUSH_CO, 60, 50, t0 + 1, line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(hush_tick(after_restart, t0 + 1).ended);
    // -1 stands for no deadline at all, unlike the 0 of one that has passed.
    EXPECT_EQ(hush_next_ms(after_restart, t0 + 1), -1);
    EXPECT_EQ(hush_json(after_restart, t0 + 1), R"({"on":false,"until":null})");
}

TEST(Hush, ItsDeadlineAndItsState) {
    HushSettings s;
    Hush h;
    std::string line;
    ASSERT_EQ(hush_start(h, s, 2, t0, line), 0);
    EXPECT_EQ(hush_next_ms(h, t0), 120000);
    EXPECT_EQ(hush_next_ms(h, t0 + 119), 1000);
    // Past its end but not yet ticked, the hush has a deadline that is due now: 0, not a negative
    // rest.
    EXPECT_EQ(hush_next_ms(h, t0 + 121), 0);
    EXPECT_EQ(hush_json(h, t0), R"({"on":true,"until":"2026-12-20T18:34:00+0000"})");
    // The state turns off at the very second of the end, without waiting for a tick to end the
    // hush.
    EXPECT_EQ(hush_json(h, t0 + 120), R"({"on":false,"until":null})");
    // A clock set back an hour must not make the hush last an hour longer.
    EXPECT_FALSE(hush_on(h, t0 - 3600));
    // The question alone lets the mail through, before any tick has ended the hush.
    EXPECT_TRUE(hush_may_mail(h, s, HUSH_CO, 60, 50, t0 - 3600, line));
    HushEnd e = hush_tick(h, t0 - 3600);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.line, "hush: over, threshold mails go out again\n");
}

TEST(Hush, TheOverridesValueIsChecked) {
    const struct {
        const char *text;
        double factor; // 0: refused
    } cases[] = {
        {"2", 2},   {"1.5", 1.5}, {"100", 100}, {"10.25", 10.25}, {"1", 0},     {"1.0", 0},
        {"0.5", 0}, {"100.5", 0}, {"", 0},      {"-2", 0},        {"2x", 0},    {"1e1", 0},
        {"nan", 0}, {"inf", 0},   {".5", 0},    {"2.", 0},        {"1.2.3", 0}, {" 2", 0},
    };
    for (const auto &c : cases) {
        double factor = -1;
        std::string error;
        // `factor` starts at -1 so that a refusal can be seen to leave it untouched.
        int r = hush_override_value(c.text, factor, error);
        EXPECT_EQ(r, c.factor > 0 ? 0 : 1) << c.text;
        if (c.factor > 0) {
            // Exact comparison works because the accepted values, such as 1.5 and 10.25, have
            // exact binary forms.
            EXPECT_EQ(factor, c.factor) << c.text;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(factor, -1) << c.text;
            EXPECT_EQ(error, std::string("HUSH_OVERRIDE must be a number above 1 and at most 100, "
                                         "got '") +
                                 c.text + "'");
        }
    }
}

} // namespace

// The end is said to the second, in the zone of the moment: a zone changed
// while the guard runs (timedatectl set-timezone) shows at once.
TEST(Hush, ItsEndIsSaidToTheSecondInTheZoneOfTheMoment) {
    HushSettings s;
    Hush h;
    std::string line;
    ASSERT_EQ(hush_start(h, s, 1, t0 + 55, line), 0);
    EXPECT_EQ(line, "hush: threshold mails held until 18:33:55\n");
    const char *was = getenv("TZ");
    std::string before = was != nullptr ? was : "";
    setenv("TZ", "CET-1", 1);
    ASSERT_EQ(hush_start(h, s, 2, t0, line), 0);
    EXPECT_EQ(line, "hush: threshold mails held until 19:34:00\n");
    EXPECT_EQ(hush_json(h, t0), R"({"on":true,"until":"2026-12-20T19:34:00+0100"})");
    if (was != nullptr)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
