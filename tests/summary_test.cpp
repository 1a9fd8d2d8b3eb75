// The summary mail: its period in local time (daylight saving changes
// included), the kept time of the last one, and what its text says.
#include "orvex/summary.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Sets TZ for one test and puts the old one back.
struct Zone {
    std::string old;
    // Tells an unset TZ from an empty one: unset means the system's zone, empty does not.
    bool had;
    explicit Zone(const char *tz) {
        const char *o = getenv("TZ");
        had = o != nullptr;
        // Copied, because the setenv below may invalidate the text getenv points to.
        old = o ? o : "";
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ by itself, so a changed value is made known here, and
        // again when the old one returns.
        tzset();
    }
    // Runs also when an ASSERT leaves the test early, so the zone does not leak into the next
    // test.
    ~Zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Reads its arguments as wall clock time in the current TZ, so a Zone has to be in place first.
// Month and year are given as people write them: 2026, 3 becomes tm_year 126, tm_mon 2.
time_t local_time(int y, int mon, int d, int h, int m, int s = 0) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // Lets mktime find out whether summer time holds on that day; a fixed 0 would put summer times
    // an hour off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Offset and weekday are part of the text because the hour alone can be ambiguous: 02:30 on
// 2026-10-25 exists in Berlin at +0200 and again at +0100.
std::string shown(time_t t) {
    struct tm tm;
    char buf[64];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %z %a", &tm);
    return buf;
}

// Refused keys fail the calling test with the error's text, but the test goes on with whatever s
// holds then.
SummarySettings settings(const char *period, const char *at) {
    SummarySettings s;
    std::string error;
    EXPECT_EQ(summary_settings(period, at, s, error), 0) << error;
    return s;
}

// Each row holds a wall clock time and the first summary time strictly after it: 07:59:59 gives
// 08:00 of the same day, 08:00:00 already that of the next. Weekly summaries fall on Mondays.
TEST(Summary, TheNextTimeInLocalTimeAcrossDaylightSaving) {
    Zone berlin("Europe/Berlin");
    const struct {
        const char *period, *at;
        int y, mon, d, h, m, s;
        const char *next;
    } cases[] = {
        {"daily", "08:00", 2026, 3, 28, 9, 0, 0, "2026-03-29 08:00 +0200 Sun"},
        {"daily", "08:00", 2026, 3, 29, 7, 59, 59, "2026-03-29 08:00 +0200 Sun"},
        {"daily", "08:00", 2026, 3, 29, 8, 0, 0, "2026-03-30 08:00 +0200 Mon"},
        {"daily", "08:00", 2026, 10, 24, 8, 0, 0, "2026-10-25 08:00 +0100 Sun"},
        {"daily", "08:00", 2026, 10, 25, 1, 0, 0, "2026-10-25 08:00 +0100 Sun"},
        // In the spring gap (02:00 to 03:00 does not exist that day) the
        // summary comes as much later as the clocks went forward.
        {"daily", "02:30", 2026, 3, 28, 12, 0, 0, "2026-03-29 03:30 +0200 Sun"},
        {"daily", "02:30", 2026, 3, 29, 4, 0, 0, "2026-03-30 02:30 +0200 Mon"},
        // In the autumn hour that comes twice: the first one, once.
        {"daily", "02:30", 2026, 10, 24, 12, 0, 0, "2026-10-25 02:30 +0200 Sun"},
        {"daily", "00:00", 2026, 12, 31, 23, 59, 0, "2027-01-01 00:00 +0100 Fri"},
        {"weekly", "08:00", 2026, 3, 25, 9, 0, 0, "2026-03-30 08:00 +0200 Mon"},
        {"weekly", "08:00", 2026, 3, 30, 8, 0, 0, "2026-04-06 08:00 +0200 Mon"},
        {"weekly", "08:00", 2026, 3, 30, 7, 0, 0, "2026-03-30 08:00 +0200 Mon"},
        {"weekly", "23:59", 2026, 10, 20, 0, 0, 0, "2026-10-26 23:59 +0100 Mon"},
    };
    for (const auto &c : cases) {
        time_t after = local_time(c.y, c.mon, c.d, c.h, c.m, c.s);
        EXPECT_EQ(shown(summary_next(settings(c.period, c.at), after)), c.next)
            << c.period << " " << c.at << " after " << shown(after);
    }
    // The autumn repeat mails once: the next after the first 02:30 is the next day's.
    time_t first = summary_next(settings("daily", "02:30"), local_time(2026, 10, 24, 12, 0));
    // The first 02:30 is 00:30 UTC. An hour later the clock shows 02:30 again, at +0100, and that
    // must not count as the next time.
    EXPECT_EQ(shown(summary_next(settings("daily", "02:30"), first)), "2026-10-26 02:30 +0100 Mon");
}

// A summary is due once the first summary time after the last one has come. Where last is 0, none
// was sent yet, and the guard's start takes its place: started at 07:00, it is not due at 07:59
// but is at 08:00.
TEST(Summary, WhenOneIsDue) {
    Zone berlin("Europe/Berlin");
    SummarySettings daily = settings("daily", "08:00");
    time_t start = local_time(2026, 3, 28, 7, 0);
    const struct {
        const char *what;
        time_t last, now;
        bool due;
    } cases[] = {
        {"the first morning, none yet", 0, local_time(2026, 3, 28, 7, 59), false},
        {"the first morning at the time", 0, local_time(2026, 3, 28, 8, 0), true},
        {"the day after the last", local_time(2026, 3, 28, 8, 0), local_time(2026, 3, 29, 7, 59),
         false},
        {"the morning of the spring change", local_time(2026, 3, 28, 8, 0),
         local_time(2026, 3, 29, 8, 0), true},
        {"due while the guard was down: at the next start", local_time(2026, 3, 20, 8, 0),
         local_time(2026, 3, 28, 7, 0), true},
        {"a late one counts for its day", local_time(2026, 3, 28, 10, 0),
         local_time(2026, 3, 29, 7, 0), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(summary_due(daily, c.last, start, c.now), c.due) << c.what;
    // Default settings have no period, so nothing falls due even after 30 days.
    EXPECT_FALSE(summary_due(SummarySettings(), 0, start, start + 86400 * 30));
}

TEST(Summary, TheKeysAreChecked) {
    const struct {
        const char *period, *at;
        const char *error; // "" accepted
        // Compared only for accepted rows; the zeros in refused rows are fillers. The first rows
        // show that an empty SUMMARY_AT means 08:00.
        int hour, minute;
    } cases[] = {
        {"", "", "", 8, 0},
        {"daily", "", "", 8, 0},
        {"weekly", "23:59", "", 23, 59},
        {"daily", "00:00", "", 0, 0},
        {"monthly", "", "SUMMARY: \"monthly\" is neither daily nor weekly", 0, 0},
        {"daily", "24:00", "SUMMARY_AT: \"24:00\" is no time of day (HH:MM, 00:00 to 23:59)", 0, 0},
        {"daily", "8:00", "SUMMARY_AT: \"8:00\" is no time of day (HH:MM, 00:00 to 23:59)", 0, 0},
        {"daily", "08:60", "SUMMARY_AT: \"08:60\" is no time of day (HH:MM, 00:00 to 23:59)", 0, 0},
        {"daily", "+8:00", "SUMMARY_AT: \"+8:00\" is no time of day (HH:MM, 00:00 to 23:59)", 0, 0},
        {"", "08:00", "SUMMARY_AT: \"08:00\" without SUMMARY (daily or weekly) does nothing", 0, 0},
    };
    for (const auto &c : cases) {
        SummarySettings s;
        std::string error;
        int r = summary_settings(c.period, c.at, s, error);
        // An empty error text starts with the null character, so such a row expects 0 and a row
        // with a message expects 1.
        EXPECT_EQ(r, *c.error ? 1 : 0) << c.period << " " << c.at;
        EXPECT_EQ(error, c.error);
        if (r == 0) {
            EXPECT_EQ(s.hour, c.hour);
            EXPECT_EQ(s.minute, c.minute);
        }
    }
}

TEST(Summary, TheLastTimeIsKeptAtomically) {
    std::string dir = make_temp_dir(), path = dir + "/" + summary_file;
    // Starts at 5 so that the 0 below proves summary_load sets it even when there is no file.
    time_t last = 5;
    std::string error;
    // The result tells the cases apart: 0 for a time read, 1 for no file, 2 for a file whose
    // content is no time.
    EXPECT_EQ(summary_load(path.c_str(), last, error), 1);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(summary_save(path.c_str(), 1797791520, error), 0) << error;
    EXPECT_EQ(summary_load(path.c_str(), last, error), 0) << error;
    EXPECT_EQ(last, 1797791520);
    // The new time is written to a file with .new added to its name, which must be gone after a
    // successful save.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "the temporary file stays behind";
    // An empty file, a word, a negative number, and digits with something behind them: a number
    // that merely begins well is refused as a whole.
    for (const char *garbled : {"", "yesterday\n", "-5\n", "12x\n"}) {
        write_file(path, garbled);
        EXPECT_EQ(summary_load(path.c_str(), last, error), 2) << garbled;
        EXPECT_EQ(last, 0);
        EXPECT_EQ(error, path + ": holds no time of a last summary");
    }
    // A file that cannot be written: the old time stays, the failure is named.
    ASSERT_EQ(summary_save(path.c_str(), 100, error), 0);
    // The directory does not exist, so the save fails at its first step, creating the .new file,
    // and the error names that file.
    std::string blocked = dir + "/no/such/dir/" + summary_file;
    EXPECT_EQ(summary_save(blocked.c_str(), 200, error), 1);
    EXPECT_EQ(error, blocked + ".new: No such file or directory");
    EXPECT_EQ(summary_load(path.c_str(), last, error), 0);
    EXPECT_EQ(last, 100);
    remove_tree(dir);
}

TEST(Summary, WhatTheMailSays) {
    // In UTC the times in the expected text can be worked out from t by plain subtraction.
    Zone utc("UTC");
    time_t t = 1797753600; // 2026-12-20 08:00:00 UTC
    SummarySettings daily = settings("daily", "08:00");
    // Three days and an hour before t: 2026-12-17 07:00:00, the uptime of 3 d 1 h 0 min. It lies
    // before the period's beginning, so the text has no note about a restart.
    time_t start = t - 3 * 86400 - 3600;
    Summary s = summary_begin(t - 86400);
    // The order makes lowest, highest and last three different readings: 19.000, 41.250 and
    // 22.000. The text shows them with the digits they came with.
    summary_reading(s, "temperature", "21.500");
    summary_reading(s, "temperature", "41.250");
    summary_reading(s, "temperature", "19.000");
    summary_reading(s, "temperature", "22.000");
    // A single reading is lowest, highest and last at once.
    summary_reading(s, "co", "3.10");
    // A kind the summary has no line for: it leaves no trace in the expected text.
    summary_reading(s, "weather", "9");
    summary_alert(s, t - 7200, "Room temperature: 41.250 °C");
    summary_danger(s, t - 3600);
    // false is the loss, true the return. They make one entry: lost at 06:36:40, which is 5000 s
    // before 08:00, and back 45 s later.
    summary_link(s, t - 5000, false, "read: Input/output error");
    summary_link(s, t - 4955, true, "");
    // Begun and not ended, so its length is counted up to the end of the period: 600 s, or 10 min
    // 0 s.
    summary_silence(s, t - 600, true);
    summary_unsent(s, t - 7190, "pigeon exited with status 75");
    // The subjects mean kitchen monitoring daily report and weekly report; they differ in one
    // character.
    EXPECT_STREQ(summary_subject(daily), "厨房监测日报");
    EXPECT_STREQ(summary_subject(settings("weekly", "")), "厨房监测周报");
    // Compared as a whole, so the order of the lines and the wording for kinds without a reading
    // are fixed too.
    EXPECT_EQ(summary_text(s, daily, t - 86400, start, t, "upstairs", "pi"),
              "Daily summary of the kitchen guard of upstairs on pi\n"
              "period: 2026-12-19 08:00:00 to 2026-12-20 08:00:00\n"
              "room temperature: lowest 19.000°C, highest 41.250°C, last 22.000°C\n"
              "node temperature: no reading\n"
              "CO: lowest 3.10 ppm, highest 3.10 ppm, last 3.10 ppm\n"
              "CO2: no reading\n"
              "alert mails: 1\n"
              "  2026-12-20 06:00:00: Room temperature: 41.250 °C\n"
              "danger reports: 1\n"
              "  2026-12-20 07:00:00\n"
              "link losses: 1\n"
              "  2026-12-20 06:36:40, for 45 s: read: Input/output error\n"
              "silences: 1\n"
              "  2026-12-20 07:50:00, still at the end (10 min 0 s so far)\n"
              "mails not sent: 1\n"
              "  2026-12-20 06:00:10: pigeon exited with status 75\n"
              "uptime: 3 d 1 h 0 min (since 2026-12-17 07:00:00)\n");
    // After a restart inside the period, and beyond the kept events.
    Summary r = summary_begin(t - 600);
    // Three more than are kept. The count still covers all 23, while the list stops at the kept
    // ones and ends with "and 3 more".
    for (size_t i = 0; i < summary_events_max + 3; i++)
        summary_danger(r, t - 500 + time_t(i));
    // The guard's start, 600 s before t, is later than the period's beginning a day before t,
    // which brings in the note about the restart. The empty place drops the "of" part from the
    // heading.
    std::string text = summary_text(r, daily, t - 86400, t - 600, t, "", "pi");
    EXPECT_NE(text.find("Daily summary of the kitchen guard on pi\n"), std::string::npos) << text;
    EXPECT_NE(text.find("seen since the guard's start at 2026-12-20 07:50:00 (what it saw before "
                        "is not kept across a restart)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("danger reports: 23\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  and 3 more\n"), std::string::npos) << text;
    EXPECT_NE(text.find("uptime: 10 min 0 s (since 2026-12-20 07:50:00)\n"), std::string::npos)
        << text;
}

} // namespace

namespace {

// The guard's wiring of the summary, its clock a parameter: a summary due
// while the guard was down goes out at the start, once; its time is kept;
// the next is due at SUMMARY_AT; a garbled file is said and the period
// begins at the start; without SUMMARY nothing is done.
TEST(SummaryGuard, DueAtTheStartOnceThenAtItsTime) {
    Zone zone("Europe/Berlin");
    std::string dir = make_temp_dir();
    SummaryGuard g;
    // Only the period is set; the time of day stays at its default of 08:00, on which the times
    // below rest.
    g.settings.period = SUMMARY_DAILY;
    g.path = dir + "/orvex.summary";
    g.host = "kitchen-pi";
    std::string error;
    // Last sent on the 17th at 08:00 and started on the 20th at 09:30: the summaries of the 18th,
    // 19th and 20th were all missed.
    ASSERT_EQ(summary_save(g.path.c_str(), local_time(2026, 12, 17, 8, 0), error), 0) << error;
    time_t start = local_time(2026, 12, 20, 9, 30);
    summary_guard_start(g, start);
    // Recorded after summary_guard_start, so it belongs to the running period: it has to show in
    // the first mail and be gone from the second.
    summary_reading(g.record, "co", "2.50");
    std::vector<std::pair<std::string, std::string>> mails;
    auto mail = [&](const std::string &text, const char *subject) {
        // Kept as subject, then text, the other way round from the callback's parameters.
        mails.push_back({subject, text});
    };
    // 0 means already due, so the caller has nothing to wait for.
    EXPECT_EQ(summary_guard_next_ms(g, start), 0);
    EXPECT_TRUE(summary_guard_turn(g, start, mail));
    ASSERT_EQ(mails.size(), 1u) << "one, however many were missed";
    EXPECT_EQ(mails[0].first, "厨房监测日报");
    EXPECT_NE(mails[0].second.find("CO: lowest 2.50 ppm"), std::string::npos) << mails[0].second;
    time_t kept = 0;
    EXPECT_EQ(summary_load(g.path.c_str(), kept, error), 0);
    // Kept is the moment the mail went out, 09:30, not the 08:00 it was due at.
    EXPECT_EQ(kept, start);
    EXPECT_FALSE(summary_guard_turn(g, start + 60, mail));
    time_t next = local_time(2026, 12, 21, 8, 0);
    // From 09:30 to 08:00 the next day is 22.5 hours, or 81000000 ms.
    EXPECT_EQ(summary_guard_next_ms(g, start), long(next - start) * 1000);
    EXPECT_FALSE(summary_guard_turn(g, next - 1, mail));
    EXPECT_TRUE(summary_guard_turn(g, next, mail));
    EXPECT_EQ(mails.size(), 2u);
    // A turn that mails also begins a new record, so the first period's reading is not reported
    // twice.
    EXPECT_EQ(mails[1].second.find("CO: lowest"), std::string::npos) << "a new period";
    remove_tree(dir);
}

// A last summary later than now (the clock ahead for a while, then set
// right) is a clock that went back: said once, and the period counts from
// now, at a start and while the guard runs; the next summary is the next
// SUMMARY_AT, not a year away.
TEST(SummaryGuard, ALastSummaryLaterThanNowIsAClockThatWentBack) {
    Zone zone("Europe/Berlin");
    std::string dir = make_temp_dir();
    SummaryGuard g;
    g.settings.period = SUMMARY_DAILY;
    g.path = dir + "/orvex.summary";
    std::string error;
    // A year ahead of the start below. Counted from there, the next summary would not be due
    // before December 2027.
    ASSERT_EQ(summary_save(g.path.c_str(), local_time(2027, 12, 20, 8, 0), error), 0) << error;
    time_t start = local_time(2026, 12, 20, 9, 30);
    testing::internal::CaptureStderr();
    summary_guard_start(g, start);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              g.path +
                  ": the last summary went out at 2027-12-20 08:00:00, later than now: the clock "
                  "went back; the summary's period begins now\n");
    int sent = 0;
    auto mail = [&](const std::string &, const char *) { sent++; };
    // This capture spans the turns up to the jump ahead, to show that none of them prints
    // anything.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(summary_guard_turn(g, start + 1, mail));
    time_t next = local_time(2026, 12, 21, 8, 0);
    // Counted from the start, not from the kept time, which gives the same 22.5 hours as after an
    // ordinary start.
    EXPECT_EQ(summary_guard_next_ms(g, start), long(next - start) * 1000);
    EXPECT_TRUE(summary_guard_turn(g, next, mail));
    EXPECT_EQ(sent, 1);
    // The clock a year ahead while the guard runs: that summary's time is
    // kept, and the clock set right again finds it ahead of now, once.
    time_t ahead = local_time(2027, 12, 21, 8, 0);
    // For the guard a jump forward looks like a summary long overdue, so it mails and keeps the
    // wrong time.
    EXPECT_TRUE(summary_guard_turn(g, ahead, mail));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing to say until then";
    testing::internal::CaptureStderr();
    // The kept time is now later than the clock. This turn says so and lets the period begin at
    // its own time, so the next turn finds nothing odd and stays silent.
    EXPECT_FALSE(summary_guard_turn(g, next + 60, mail));
    EXPECT_FALSE(summary_guard_turn(g, next + 120, mail));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, g.path +
                        ": the last summary went out at 2027-12-21 08:00:00, later than now: the "
                        "clock went back; the summary's period begins now\n")
        << "once";
    // The period began on the 21st at 08:01, so the next summary is that of the 22nd at 08:00. It
    // is the third mail, after the ones at next and at ahead.
    EXPECT_TRUE(summary_guard_turn(g, local_time(2026, 12, 22, 8, 0), mail));
    EXPECT_EQ(sent, 3);
    remove_tree(dir);
}

TEST(SummaryGuard, AGarbledFileIsSaidAndOffIsNothing) {
    Zone zone("Europe/Berlin");
    std::string dir = make_temp_dir();
    SummaryGuard g;
    g.settings.period = SUMMARY_DAILY;
    g.path = dir + "/orvex.summary";
    // Text that is no time: the guard has to say so and carry on as if no summary had been sent.
    write_file(g.path, "yesterday\n");
    time_t start = local_time(2026, 12, 20, 9, 30);
    testing::internal::CaptureStderr();
    summary_guard_start(g, start);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("orvex.summary"), std::string::npos) << said;
    EXPECT_NE(said.find("the summary's period begins now"), std::string::npos) << said;
    int sent = 0;
    auto mail = [&](const std::string &, const char *) { sent++; };
    // The start at 09:30 is already past that day's 08:00, so the first summary waits for the next
    // morning.
    EXPECT_FALSE(summary_guard_turn(g, start, mail)) << "the period begins at the start";
    EXPECT_TRUE(summary_guard_turn(g, local_time(2026, 12, 21, 8, 0), mail));
    EXPECT_EQ(sent, 1);

    SummaryGuard off;
    // The path is set although the period is off, so that a file written in spite of that would be
    // found below.
    off.path = dir + "/off.summary";
    summary_guard_start(off, start);
    // -1 means there is no time to wait for, unlike the 0 of a summary that is due.
    EXPECT_EQ(summary_guard_next_ms(off, start), -1);
    EXPECT_FALSE(summary_guard_turn(off, start + 7 * 86400, mail));
    EXPECT_FALSE(file_exists(off.path));
    // Both guards share the mail callback, so the count stays at the one mail of the first guard.
    EXPECT_EQ(sent, 1);
    remove_tree(dir);
}

} // namespace
