// Line processing and line assembly, in process: exact log text and DATA.
#include "capture.h"
#include "orvex/orvex.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Runs report text through the line reader and checks the exact log text and the resulting DATA.
// Whole lines go straight to process_line, while byte streams go through receive_byte or
// receive_block, which keep an unfinished line in a LineBuffer between calls and hand back a count
// of reports. Fixed tables give the expected result for chosen inputs. Two seeded random tests
// compare against a second way of getting the answer instead: substring search with sscanf for the
// parser, and the bytewise path for the block path. State carries over from call to call, so a
// test that wants independent cases makes a new CONF, DATA and LineBuffer for each one.
const float inf = std::numeric_limits<float>::infinity();
// NaN is unequal to itself, so a check against this value has to go through same_float; a plain
// EXPECT_EQ would fail even on the right result.
const float nan = std::numeric_limits<float>::quiet_NaN();

// Thresholds no finite reading in this file reaches: these tests are about
// parsing and logging, the alarm rules have their own.
CONF quiet_conf() { return CONF{"cook@example.org", "1000000", "1000000", "1000000"}; }

// Apart from the NaN pair the match is exact, with no tolerance. Expected values therefore need to
// be float literals: 27.43f equals a parsed "27.43", whereas the double 27.43 would not.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// These are EXPECT checks, so one mismatch does not hide the others, and `what` names the input
// that led to it. A new field in DATA goes unchecked in every test that relies on this helper
// until it is added here.
void expect_same(const DATA &got, const DATA &want, const std::string &what) {
    EXPECT_PRED2(same_float, got.ds18b20, want.ds18b20) << what;
    EXPECT_PRED2(same_float, got.rp2040, want.rp2040) << what;
    EXPECT_PRED2(same_float, got.rp2040_f, want.rp2040_f) << what;
    EXPECT_PRED2(same_float, got.co, want.co) << what;
    EXPECT_PRED2(same_float, got.co2, want.co2) << what;
    EXPECT_PRED2(same_float, got.ch4, want.ch4) << what;
    // The counters are compared too, so a line that leaves its reading right but bumps a count it
    // should not touch still fails.
    EXPECT_EQ(got.rp2040_num, want.rp2040_num) << what;
    EXPECT_EQ(got.ds18b20_num, want.ds18b20_num) << what;
    EXPECT_EQ(got.co_num, want.co_num) << what;
    EXPECT_EQ(got.co2_num, want.co2_num) << what;
    EXPECT_EQ(got.ch4_num, want.ch4_num) << what;
}

// A row states just the fields its line alters. Since `changes` is applied to a new DATA and all
// the compared fields are checked, a field the row leaves out is expected to keep its initial
// value.
struct Report {
    std::string line;
    std::string log;
    std::function<void(DATA &)> changes; // what the line does to a fresh DATA
};

const Report reports[] = {
    {"Onboard temperature 27.43°C 81.37°F", "Onboard temperature 27.43°C 81.37°F\n",
     [](DATA &d) { d.rp2040 = 27.43f, d.rp2040_f = 81.37f, d.rp2040_num = 1; }},
    {"Onboard temperature 27.43°C81.37°F", "Onboard temperature 27.43°C 81.37°F\n",
     [](DATA &d) { d.rp2040 = 27.43f, d.rp2040_f = 81.37f, d.rp2040_num = 1; }},
    {"Onboard temperature 27.435°C 81.37°F\r", "Onboard temperature 27.43°C 81.37°F\n",
     [](DATA &d) { d.rp2040 = 27.435f, d.rp2040_f = 81.37f, d.rp2040_num = 1; }},
    // The first value is stored although the report as a whole fails.
    {"Onboard temperature 27.43°C", "", [](DATA &d) { d.rp2040 = 27.43f; }},
    {"Onboard temperature 27.43 °C 81.37°F", "", [](DATA &d) { d.rp2040 = 27.43f; }},
    {"Temperature: 41.5°C", "Temperature: 41.500°C\n", [](DATA &d) { d.ds18b20 = 41.5f; }},
    {"Temperature: 41.5°C\r", "Temperature: 41.500°C\n", [](DATA &d) { d.ds18b20 = 41.5f; }},
    {"Temperature: 41.5", "Temperature: 41.500°C\n", [](DATA &d) { d.ds18b20 = 41.5f; }},
    {"Temperature: 41.5 F", "Temperature: 41.500°C\n", [](DATA &d) { d.ds18b20 = 41.5f; }},
    {"Temperature:-3", "Temperature: -3.000°C\n", [](DATA &d) { d.ds18b20 = -3.0f; }},
    {"Temperature: 0x1.8p+5°C", "Temperature: 48.000°C\n", [](DATA &d) { d.ds18b20 = 48.0f; }},
    {"Temperature: 4.2e1°C", "Temperature: 42.000°C\n", [](DATA &d) { d.ds18b20 = 42.0f; }},
    {"Temperature: nan°C", "Temperature: nan°C\n", [](DATA &d) { d.ds18b20 = nan; }},
    {"Temperature: -inf°C", "Temperature: -inf°C\n", [](DATA &d) { d.ds18b20 = -inf; }},
    {"  Temperature: 41.5°C", "", [](DATA &) {}},
    {"xTemperature: 41.5°C", "", [](DATA &) {}},
    {"Temperature: hot", "", [](DATA &) {}},
    {"Onboard Temperature: 30°C", "", [](DATA &) {}},
    {"CO Concentration: 3.2 ppm", "CO Concentration: 3.20 ppm\n", [](DATA &d) { d.co = 3.2f; }},
    {"CO Concentration: 3.2", "CO Concentration: 3.20 ppm\n", [](DATA &d) { d.co = 3.2f; }},
    {"CO  Concentration:3.2ppm\r", "CO Concentration: 3.20 ppm\n", [](DATA &d) { d.co = 3.2f; }},
    {"COConcentration: 3.2 ppm", "CO Concentration: 3.20 ppm\n", [](DATA &d) { d.co = 3.2f; }},
    {" CO Concentration: 3.2 ppm", "", [](DATA &) {}},
    // A CO2 report holds "CO" too, but only the CO2 check acts on it.
    {"CO2 Concentration: 800 ppm", "CO2 Concentration: 800.00 ppm\n\n",
     [](DATA &d) { d.co2 = 800.0f; }},
    {"CO2 Concentration: 612.5 ppm\r", "CO2 Concentration: 612.50 ppm\n\n",
     [](DATA &d) { d.co2 = 612.5f; }},
    {"CO2 Concentration: high", "\n", [](DATA &) {}},
    {"CO2 sensor warming up", "\n", [](DATA &) {}},
    {"  CO2 Concentration: 800 ppm", "\n", [](DATA &) {}},
    {"hello", "", [](DATA &) {}},
    {"temperature: 41.5°C", "", [](DATA &) {}},
};

// Data and configuration are made anew for every row, so rows can be added or reordered without
// one row's counts reaching the next.
TEST(Report, Reports) {
    for (const Report &r : reports) {
        CONF conf = quiet_conf();
        DATA data, want;
        std::string log = capture_stdout(
            [&] { process_line(r.line.c_str(), conf, data, log_actions(), nullptr); });
        // `want` starts out the same as `data` did, so after this step it is the complete expected
        // state and not merely the changed part.
        r.changes(want);
        EXPECT_EQ(log, r.log) << r.line;
        expect_same(data, want, r.line);
    }
}

// Lines put together from pieces of the reports: each kind is read where
// the line holds its selector, as a substring search and sscanf with its
// pattern read it (the onboard report first), whatever else the line holds.
TEST(Report, ReadsAsSubstringSearchAndScanfDo) {
    // The pieces are whole prefixes, broken prefixes, numbers, units and blanks, so joining them
    // gives valid reports as well as near misses. "x" before "Temperature: " and "7" holds the
    // selector but fails the pattern at its first byte, so nothing may be stored. "CO2
    // Concentration: " followed by "12.5" and "7" reads as 12.57.
    const char *const pieces[] = {"",
                                  " ",
                                  "x",
                                  "Temperature",
                                  "Temperature: ",
                                  "Onboard temperature ",
                                  "Onboard",
                                  "CO",
                                  "CO2",
                                  "CO Concentration: ",
                                  "CO2 Concentration: ",
                                  "12.5",
                                  "-3",
                                  "7",
                                  "°C",
                                  "°F",
                                  " ppm",
                                  "\t",
                                  ":"};
    // The constant seed gives the same 20000 lines on every run, so a failing line can be
    // reproduced. Changing the pieces or the order of the draws changes all the lines after that.
    std::mt19937 rng(20261220);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (int i = 0; i < 20000; i++) {
        std::string line;
        // A line has one to six pieces. The largest reading they can form is a prefix, four times
        // "7" and then "12.5", which is 777712.5. That stays below the 1000000 of quiet_conf, so
        // no threshold count enters the comparison; more pieces per line or longer numbers could
        // break this.
        for (size_t n = 1 + pick(6); n > 0; n--)
            line += pieces[pick(sizeof pieces / sizeof *pieces)];
        DATA want;
        // The reference reader: the pattern is tried just when the selector occurs somewhere in
        // the line, and the result is the number of values converted. sscanf writes the first
        // value even if the second fails, which is how a half-read onboard report leaves its
        // Celsius value behind. The one-value patterns have no use for `b`, and scanf ignores
        // surplus arguments, so nullptr is fine there.
        auto read = [&](const char *selector, const char *pattern, float *a, float *b) {
            return strstr(line.c_str(), selector) != nullptr ? sscanf(line.c_str(), pattern, a, b)
                                                             : 0;
        };
        // The count goes up only if both values were read. With a result of 1, want.rp2040 is set
        // and rp2040_num stays as it was.
        if (read(kind_rows[1].selector, kind_rows[1].pattern, &want.rp2040, &want.rp2040_f) == 2)
            want.rp2040_num++;
        // These calls are not alternatives: a line may contain several selectors, and each pattern
        // then gets its try. The row numbers tie kind_rows to the DATA fields, so reordering that
        // table means changing them here.
        read(kind_rows[0].selector, kind_rows[0].pattern, &want.ds18b20, nullptr);
        read(kind_rows[2].selector, kind_rows[2].pattern, &want.co, nullptr);
        read(kind_rows[3].selector, kind_rows[3].pattern, &want.co2, nullptr);
        CONF conf = quiet_conf();
        DATA data;
        capture_stdout([&] { process_line(line.c_str(), conf, data, log_actions(), nullptr); });
        expect_same(data, want, line);
        // Stops at the first bad line, as one parser error could otherwise print thousands of
        // failures.
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(Report, InfinityIsStoredAndLogged) {
    CONF conf = quiet_conf();
    DATA data;
    std::string log = capture_stdout(
        [&] { process_line("Temperature: inf°C", conf, data, log_actions(), nullptr); });
    // Infinity is at or above any threshold: it is also warned about.
    EXPECT_EQ(log, "Temperature: inf°C\n请注意室内温度inf°C超过1次!\n");
    // Plain equality is enough here because infinity, unlike NaN, equals itself.
    EXPECT_EQ(data.ds18b20, inf);
}

// One LineBuffer serves the whole string, so lines are assembled across calls, and text after the
// last line feed stays in it without being logged. The loop variable is unsigned so that bytes of
// 0x80 and above, such as those of the degree sign, arrive as positive values.
std::string feed(const std::string &bytes) {
    CONF conf = quiet_conf();
    DATA data;
    LineBuffer rx = {};
    Actions act = log_actions();
    return capture_stdout([&] {
        for (unsigned char c : bytes)
            receive_byte(rx, c, conf, data, act, nullptr);
    });
}

// The last block is cut to what is left: 20 bytes in blocks of 7 go in as 7, 7 and 6. `block` must
// be at least 1, or the loop would not advance.
std::string feed_blocks(const std::string &bytes, size_t block) {
    CONF conf = quiet_conf();
    DATA data;
    LineBuffer rx = {};
    Actions act = log_actions();
    return capture_stdout([&] {
        for (size_t at = 0; at < bytes.size(); at += block)
            receive_block(rx, bytes.data() + at, std::min(block, bytes.size() - at), conf, data,
                          act, nullptr);
    });
}

TEST(LineBuffer, Lines) {
    const std::string report = "Temperature: 12.5°C"; // 20 bytes, the degree sign is two
    // The cases below count on this length: 20 plus 1003 blanks is 1023 bytes, the longest line
    // kept, and 20 plus 1004 is 1024, where the buffer starts over and the text is gone. With one
    // byte more, that byte alone remains as the line "x", which is no report.
    ASSERT_EQ(report.size(), 20u);
    struct Case {
        const char *what;
        std::string bytes;
        std::string log;
    } cases[] = {
        {"two lines", report + "\nCO Concentration: 3 ppm\n",
         "Temperature: 12.500°C\nCO Concentration: 3.00 ppm\n"},
        {"no line feed yet", report, ""},
        {"empty lines are ignored", "\n\n" + report + "\n\n", "Temperature: 12.500°C\n"},
        {"1023 bytes are processed whole", report + std::string(1003, ' ') + "\n",
         "Temperature: 12.500°C\n"},
        {"1024 bytes are lost", report + std::string(1004, ' ') + "\n" + report + "\n",
         "Temperature: 12.500°C\n"},
        {"1025 bytes leave the last byte as a line", report + std::string(1004, ' ') + "x\n", ""},
        {"an overlong line restarts at the buffer's start",
         std::string(1024, 'x') + "CO Concentration: 7 ppm\n", "CO Concentration: 7.00 ppm\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(feed(c.bytes), c.log) << c.what;
        // Size 1 imitates single bytes, 7 cuts through words and numbers, 1024 is the length at
        // which the buffer restarts, and the last passes everything in one call. The cuts must not
        // show in the log.
        for (size_t block : {size_t(1), size_t(7), size_t(1024), c.bytes.size()})
            EXPECT_EQ(feed_blocks(c.bytes, block), c.log) << c.what << ", blocks of " << block;
    }
}

// A line in which a zero byte came (a break, a framing error) is no report:
// no part of it is logged, stored or judged, and it is counted. The zero byte
// takes its place in the buffer as any byte does.
TEST(LineBuffer, ALineWithAZeroByteIsDropped) {
    const std::string report = "Temperature: 12.5°C"; // 20 bytes
    // Built from a count because a "\0" literal converted to std::string ends at its first zero
    // and would come out empty.
    const std::string zero(1, '\0');
    struct Case {
        const char *what;
        std::string bytes;
        std::string log;
        // Counts lines, not zero bytes or restarts. The run of 3000 zeros passes the 1024-byte
        // restart twice and still counts once. The mark also outlives a restart: one zero byte and
        // 1023 "x" fill the buffer, and the CO report that follows on the same line is still
        // dropped.
        long dropped;
    } cases[] = {
        {"a break inside a report", "Temperature: 7" + zero + "7.88°C\n" + report + "\n",
         "Temperature: 12.500°C\n", 1},
        {"a break inside a CO report", "CO Concentration: 1" + zero + "20 ppm\n", "", 1},
        {"a break between reports", report + "\n" + zero + report + "\n", "Temperature: 12.500°C\n",
         1},
        {"a break at a report's end", report + zero + "\n", "", 1},
        {"a zero byte alone on its line", zero + "\n", "", 1},
        {"a run of them is one line", std::string(3000, '\0') + "\n" + report + "\n",
         "Temperature: 12.500°C\n", 1},
        {"a zero byte before an overlong line's restart still counts",
         zero + std::string(1023, 'x') + "CO Concentration: 7 ppm\n", "", 1},
        {"1023 bytes with a zero byte among them",
         report + zero + std::string(1002, ' ') + "\n" + report + "\n", "Temperature: 12.500°C\n",
         1},
        {"the zero byte counts toward 1024 bytes: a line of 1024 is lost",
         report + zero + std::string(1003, ' ') + "\n" + report + "\n", "Temperature: 12.500°C\n",
         1},
        {"each line of them counted", zero + "\n" + report + "\n" + zero + "\n\n" + zero + "\n",
         "Temperature: 12.500°C\n", 3},
        {"a danger line with a break mails nothing", "Kitchen" + zero + " danger!\n", "", 1},
        {"clean lines after them as ever", zero + "\nCO2 Concentration: 800 ppm\n",
         "CO2 Concentration: 800.00 ppm\n\n", 1},
    };
    for (const Case &c : cases) {
        // Everything is rebuilt for each block size, since rx.dropped is a running total and would
        // otherwise add up over the passes.
        for (size_t block : {size_t(1), size_t(7), size_t(1024), c.bytes.size()}) {
            CONF conf = quiet_conf();
            DATA data;
            LineBuffer rx = {};
            std::string log = capture_stdout([&] {
                for (size_t at = 0; at < c.bytes.size(); at += block)
                    receive_block(rx, c.bytes.data() + at, std::min(block, c.bytes.size() - at),
                                  conf, data, log_actions(), nullptr);
            });
            EXPECT_EQ(log, c.log) << c.what << ", blocks of " << block;
            EXPECT_EQ(rx.dropped, c.dropped) << c.what << ", blocks of " << block;
            // The expected reading is derived from the expected log. This works because every
            // temperature the cases let through is the same 12.5; a case with another value would
            // need a column of its own.
            bool room = c.log.find("Temperature: 12.500°C") != std::string::npos;
            EXPECT_EQ(data.ds18b20, room ? 12.5f : 0.0f) << c.what;
            // Guards against reading the part before the break: "CO Concentration: 1", a zero byte
            // and "20 ppm" would otherwise be stored as 1 ppm.
            EXPECT_EQ(data.co, 0.0f) << c.what;
            EXPECT_EQ(data.ch4_num, 0) << c.what;
            // Every case ends with a line feed, so the mark must be down by now. If it stayed up,
            // the next line would be dropped as well.
            EXPECT_FALSE(rx.zero) << c.what << ": the line feed ends the line";
        }
    }
}

// A danger report before a line's first zero byte still alarms: the danger
// rule judges the text before it (logged, mailed from the second on, with
// that text), and the line is counted as a line error all the same. No
// reading of such a line is believed, and a danger named only after the
// zero byte is none.
TEST(LineBuffer, ADangerReportBeforeAZeroByteStillAlarms) {
    const std::string zero(1, '\0');
    // The log text expected for one danger report. It is the same whatever the report's own
    // wording, so it serves as a unit for counting reports further down.
    const std::string danger = "Kitchen danger (fire) alarm detects CH4!!!\n";
    // Both the input and the expected mail text. In the second case the first line ends in "!" but
    // the mail does not, which shows that the mail carries the second line's text up to its zero
    // byte.
    const std::string fire = "Kitchen danger (fire)";
    struct Case {
        const char *what;
        std::string bytes;
        std::string log;
        std::vector<std::string> mails;
        int reports;
        // A line can be in both counts: two danger reports cut by a break give 2 reports and 2
        // dropped lines.
        long dropped;
        // Not a total of danger reports: 1 is expected after a single report and also after two,
        // the second of which was mailed.
        int ch4_num;
    } cases[] = {
        {"two danger reports cut by a break",
         fire + zero + "xyz\n" + fire + zero + "\n",
         danger + danger,
         {fire},
         2,
         2,
         1},
        {"a clean one, then one with a break",
         fire + "!\n" + fire + zero + "!\n",
         danger + danger,
         {fire},
         2,
         1,
         1},
        {"zero bytes after it, however many",
         fire + std::string(500, '\0') + "\n",
         danger,
         {},
         1,
         1,
         1},
        {"a reading after the zero byte is none",
         fire + zero + "Temperature: 78°C\n",
         danger,
         {},
         1,
         1,
         1},
        {"a reading before it is none either",
         "Temperature: 78°C Kitchen danger" + zero + "\n",
         danger,
         {},
         1,
         1,
         1},
        {"named only after the zero byte",
         "Temperature: 7" + zero + "Kitchen danger\n",
         "",
         {},
         0,
         1,
         0},
        {"cut inside its name", "Kitchen dan" + zero + "ger\n", "", {}, 0, 1, 0},
    };
    for (const Case &c : cases) {
        for (size_t block : {size_t(1), size_t(7), c.bytes.size()}) {
            CONF conf = quiet_conf();
            DATA data;
            LineBuffer rx = {};
            // The callbacks in `act` hold a pointer to this Recorder, so it must outlive them and
            // must not be moved or copied in their place.
            Recorder rec;
            Actions act = rec.actions();
            int reports = 0;
            for (size_t at = 0; at < c.bytes.size(); at += block)
                reports +=
                    receive_block(rx, c.bytes.data() + at, std::min(block, c.bytes.size() - at),
                                  conf, data, act, nullptr);
            std::string what = std::string(c.what) + ", blocks of " + std::to_string(block);
            EXPECT_EQ(rec.log, c.log) << what;
            EXPECT_EQ(rec.texts(), c.mails) << what;
            for (const SentMail &m : rec.mails)
                EXPECT_EQ(m.subject, "厨房危险(火灾)报警!!!") << what;
            // The number of danger lines in the expected log, found by dividing lengths: two lines
            // give 2. The danger action thus runs for the first report too, while a mail needs a
            // second one.
            EXPECT_EQ(rec.dangers, c.ch4_num == 0 ? 0 : int(c.log.size() / danger.size())) << what;
            EXPECT_EQ(reports, c.reports) << what;
            EXPECT_EQ(rx.dropped, c.dropped) << what;
            EXPECT_EQ(data.ch4_num, c.ch4_num) << what;
            // A reading that stands before the zero byte, such as the 78°C ahead of "Kitchen
            // danger", must neither reach the reading action nor be stored.
            EXPECT_TRUE(rec.readings.empty()) << what;
            EXPECT_EQ(data.ds18b20, 0.0f) << what;
        }
    }
}

// The lines dropped since the last report: what ends a spell of them.
TEST(LineBuffer, DroppedSinceTheLastReport) {
    const std::string zero(1, '\0');
    CONF conf = quiet_conf();
    DATA data;
    LineBuffer rx = {};
    Actions act = log_actions();
    // Uses the same buffer and data on every call, so the checks below build on one another and
    // their order matters. The captured log is thrown away.
    auto take = [&](const std::string &bytes) {
        capture_stdout(
            [&] { receive_block(rx, bytes.data(), bytes.size(), conf, data, act, nullptr); });
    };
    take(zero + "\n" + zero + "\n");
    EXPECT_EQ(rx.dropped_since_report, 2);
    take("no report\n");
    EXPECT_EQ(rx.dropped_since_report, 2) << "only a report ends them";
    take("CO Concentration: 3 ppm\n");
    EXPECT_EQ(rx.dropped_since_report, 0);
    take(zero + "\n");
    EXPECT_EQ(rx.dropped_since_report, 1);
    // The total keeps counting across reports, 2 from the first spell and 1 from the second, while
    // the other counter started again after the CO report.
    EXPECT_EQ(rx.dropped, 3);
}

// What one path of line assembly did: the log, the reports counted, the
// buffer left behind and the readings.
struct Assembly {
    // One entry per log call rather than one joined string, so a difference in how the text is
    // split into calls is noticed too.
    std::vector<std::string> log;
    int reports = 0;
    // Must start zeroed, because the whole buffer is compared later, including places that no byte
    // ever reached.
    LineBuffer rx = {};
    DATA data;
};

// Replaces just the log action of log_actions(). The lambda refers to `a`, so the Assembly has to
// stay in place for as long as the returned Actions are used.
Actions recording(Assembly &a) {
    Actions act = log_actions();
    act.log = [&a](const char *line) { a.log.push_back(line); };
    return act;
}

void expect_same_assembly(const Assembly &bytewise, const Assembly &blocks,
                          const std::string &what) {
    EXPECT_EQ(blocks.log, bytewise.log) << what;
    EXPECT_EQ(blocks.reports, bytewise.reports) << what;
    EXPECT_EQ(blocks.rx.index, bytewise.rx.index) << what;
    EXPECT_EQ(blocks.rx.zero, bytewise.rx.zero) << what;
    EXPECT_EQ(blocks.rx.dropped, bytewise.rx.dropped) << what;
    EXPECT_EQ(blocks.rx.dropped_since_report, bytewise.rx.dropped_since_report) << what;
    // Compares the full array and not merely the first `index` bytes, so remains of earlier lines
    // count as well: the block path has to leave the same old bytes behind as the bytewise path.
    EXPECT_EQ(0, memcmp(blocks.rx.receivedString, bytewise.rx.receivedString,
                        sizeof bytewise.rx.receivedString))
        << what;
    expect_same(blocks.data, bytewise.data, what);
}

// receive_block against receive_byte on random streams of report pieces,
// line feeds, zero bytes and runs long enough to outgrow the buffer, cut
// into random blocks: the same lines, counts, buffer and readings.
TEST(LineBuffer, BlocksAssembleAsBytesDo) {
    // The long runs are sized around the restart at 1024. After the 20-byte temperature report,
    // 1003 blanks make 1023 bytes and still fit, 1004 bytes fill the buffer, and 1005 leave one
    // byte over. On an empty buffer, 2047 bytes cause one restart and leave 1023 waiting.
    const std::string pieces[] = {"Temperature: 12.5°C",
                                  "CO Concentration: 3 ppm",
                                  "CO2 Concentration: 800 ppm",
                                  "Onboard temperature 27.43°C 81.37°F",
                                  "\n",
                                  "\n\n",
                                  "\r",
                                  std::string(1, '\0'),
                                  "x",
                                  " ",
                                  std::string(1003, ' '),
                                  std::string(1004, 'y'),
                                  std::string(1005, 'z'),
                                  std::string(2047, 'w'),
                                  std::string(3000, '\0')};
    std::mt19937 rng(28);
    for (int round = 0; round < 400; round++) {
        std::string bytes;
        // From 0 to 39 pieces; with none, the stream is empty and both paths must leave their
        // buffers and readings untouched.
        size_t count = rng() % 40;
        for (size_t i = 0; i < count; i++)
            bytes += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        CONF conf = quiet_conf();
        Assembly bytewise, blocks;
        Actions by_byte = recording(bytewise), by_block = recording(blocks);
        for (unsigned char c : bytes)
            bytewise.reports += receive_byte(bytewise.rx, c, conf, bytewise.data, by_byte, nullptr);
        CONF conf2 = quiet_conf();
        for (size_t at = 0; at < bytes.size();) {
            // A block has 0 to 1499 bytes. An empty one must change nothing, and the loop simply
            // draws again; one above 1024 can fill the buffer within a single call.
            size_t n = std::min(bytes.size() - at, size_t(rng() % 1500));
            blocks.reports += receive_block(blocks.rx, bytes.data() + at, n, conf2, blocks.data,
                                            by_block, nullptr);
            at += n;
        }
        expect_same_assembly(bytewise, blocks, "round " + std::to_string(round));
        if (HasFailure())
            break;
    }
}

TEST(LineBuffer, LowEightBitsOfTheByte) {
    CONF conf = quiet_conf();
    DATA data;
    LineBuffer rx = {};
    Actions act = log_actions();
    std::string log = capture_stdout([&] {
        // Bits above the low eight are set on purpose: "C" is 0x43 and goes in as 0x143, yet must
        // be stored as "C".
        for (unsigned char c : std::string("CO Concentration: 5 ppm"))
            receive_byte(rx, c | 0x100, conf, data, act, nullptr);
        // The line feed is recognised by its low eight bits too: 0x0A goes in as 0x30A and still
        // has to end the line, or nothing would be logged.
        receive_byte(rx, '\n' | 0x300, conf, data, act, nullptr);
    });
    EXPECT_EQ(log, "CO Concentration: 5.00 ppm\n");
}

} // namespace
