// Hostile input against the real daemon: whatever comes over the link or
// stands in the configuration, it must not crash, hang, corrupt its log or
// lose a reading.
#include "daemon_fixture.h"

#include <algorithm>
#include <random>
#include <regex>
#include <sys/stat.h>

namespace {

using Hostile = DaemonFixture;

const std::string sentinel = "CO Concentration: 1 ppm\n";
const std::string sentinel_logged = "CO Concentration: 1.00 ppm\n";

// A number as the daemon prints it with `decimals` places.
std::string number(int decimals) {
    return "(-?[0-9]+\\.[0-9]{" + std::to_string(decimals) + "}|-?inf|-?nan)";
}

// Every line is one the daemon writes, whole: one pattern per kind of line.
void expect_well_formed(const std::string &log) {
    static const std::regex kinds[] = {
        std::regex(""), // the empty line after a CO2 report
        std::regex("Kitchen danger \\(fire\\) alarm detects CH4!!!"),
        std::regex("pigeon -r \"cook@example\\.org\" -s \"厨房危险\\(火灾\\)报警!!!\" -t \".*\""),
        std::regex("mail not sent: [0-9]+ mails wait already"), // a flood of danger reports
        std::regex("Temperature: " + number(3) + "°C"),
        std::regex("Onboard temperature " + number(2) + "°C " + number(2) + "°F"),
        std::regex("CO Concentration: " + number(2) + " ppm"),
        std::regex("CO2 Concentration: " + number(2) + " ppm"),
        std::regex("请注意室内温度" + number(3) + "°C超过[12]次!"),
        std::regex("请注意室内CO浓度" + number(3) + " ppm超过[12]次!"),
        std::regex("请注意室内CO2浓度" + number(3) + " ppm超过[12]次!"),
    };
    ASSERT_TRUE(log.empty() || log.back() == '\n') << "a cut line at the end";
    for (size_t p = 0, e; p < log.size(); p = e + 1) {
        e = log.find('\n', p);
        std::string line = log.substr(p, e - p);
        bool ok = std::any_of(std::begin(kinds), std::end(kinds),
                              [&](const std::regex &k) { return std::regex_match(line, k); });
        EXPECT_TRUE(ok) << "not a line the daemon writes: " << line;
    }
}

const std::string line_errors_said =
    "serial: serial0: a line with a zero byte in it dropped (a break or a framing error on the "
    "link); such lines give no readings (a danger report before the zero still alarms), and "
    "are counted\n";

TEST_F(Hostile, RandomBytesAmongReports) {
    run();
    std::mt19937 random(20261220);
    struct {
        const char *report;
        const char *logged; // how each of them starts in the log
        int sent;
    } kinds[] = {
        {"Temperature: 45°C", "\nTemperature: 45.000°C\n", 0},
        {"CO Concentration: 60 ppm", "\nCO Concentration: 60.00 ppm\n", 0},
        {"CO2 Concentration: 1000 ppm", "\nCO2 Concentration: 1000.00 ppm\n", 0},
        {"Onboard temperature 30°C 86°F", "\nOnboard temperature 30.00°C 86.00°F\n", 0},
        {"Kitchen danger", "\nKitchen danger (fire) alarm detects CH4!!!\n", 0},
    };
    auto garbage_byte = [&] {
        char c = char(random() % 255 + 1);
        return c == '\n' ? ' ' : c;
    };
    std::string bytes;
    while (bytes.size() < 256 * 1024) {
        auto &kind = kinds[random() % 5];
        switch (random() % 3) {
        case 0: // garbage, now and then with a line feed
            for (int i = random() % 300; i > 0; i--)
                bytes += random() % 8 == 0 ? '\n' : char(random() & 0xff);
            break;
        case 1: // a report with garbage after it on the same line
            bytes += std::string("\n") + kind.report;
            for (int i = random() % 20; i > 0; i--)
                bytes += garbage_byte();
            bytes += "\n";
            kind.sent++;
            break;
        default: // a clean report
            bytes += std::string("\n") + kind.report + "\n";
            kind.sent++;
        }
    }
    send_and_settle(bytes + "\n" + sentinel, sentinel_logged);
    std::string log = "\n" + daemon_file(d, "orvex.log");
    expect_well_formed(log.substr(1));
    for (const auto &kind : kinds)
        EXPECT_EQ(occurrences(log, kind.logged), size_t(kind.sent)) << kind.report;
    EXPECT_EQ(daemon_processes(d).count, 2);
    // The garbage's zero bytes drop their lines: one spell, said once.
    EXPECT_EQ(daemon_file(d, "stderr"), line_errors_said);
}

TEST_F(Hostile, ZeroBytesAndInvalidUtf8) {
    run();
    using namespace std::string_literals;
    expect_log("Temperature: 4\0"
               "5°C\n"
               "\0Temperature: 45°C\n"
               "Temperature: 21°C\xff\xfe\n"
               "CO\xc3\x28 Concentration: 3 ppm\n"
               "Onboard temperature 30\xc2°C 86°F\n"
               "CO2 Concentration: \xff ppm\n"
               "\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\n"s +
                   sentinel,
               "Temperature: 21.000°C\n\n" + sentinel_logged);
    EXPECT_EQ(daemon_file(d, "stderr"), line_errors_said);
}

TEST_F(Hostile, HundredKilobytesWithoutALineFeed) {
    run();
    // 100 KiB is exactly 100 turns of the 1024-byte buffer: the report after
    // it starts the buffer afresh and is read whole.
    expect_log(std::string(100 * 1024, 'A') + "Temperature: 30°C\n" + std::string(100 * 1024, 'B') +
                   "\n" + sentinel,
               "Temperature: 30.000°C\n" + sentinel_logged);
}

TEST_F(Hostile, NumbersAtTheEdges) {
    run();
    const std::string digits400 = "1" + std::string(399, '0');
    const std::string tiny = "0." + std::string(399, '0') + "1";
    expect_log("Temperature: 1e39°C\n"
               "Temperature: -0°C\n"
               "Temperature: nan(123)°C\n"
               "Temperature: 0x1p-149°C\n"
               "CO Concentration: " +
                   digits400 + " ppm\nCO Concentration: " + tiny + " ppm\n" + sentinel,
               "Temperature: inf°C\n请注意室内温度inf°C超过1次!\n"
               "Temperature: -0.000°C\n"
               "Temperature: nan°C\n"
               "Temperature: 0.000°C\n"
               "CO Concentration: inf ppm\n请注意室内CO浓度inf ppm超过1次!\n"
               "CO Concentration: 0.00 ppm\n" +
                   sentinel_logged);
}

TEST_F(Hostile, Configurations) {
    std::mt19937 random(7);
    std::string binary;
    for (int i = 0; i < 4096; i++)
        binary += char(random() & 0xff);
    struct {
        const char *what;
        std::string conf; // "<dir>": a directory
        bool unreadable;
        std::string message; // the end of standard error
    } cases[] = {
        {"empty", "", false, "orvex.conf: no value for MAIL\n"},
        {"binary", binary, false, "orvex.conf: no value for MAIL\n"},
        {"module without }", "global {\n MAIL = a@b;\n TEMPERATURE = 40;\n", false,
         "orvex.conf: no value for MAIL\n"},
        {"a directory", "<dir>", false, "orvex.conf: not a regular file but a directory\n"},
        {"unreadable", default_conf, true,
         "cannot open config file.: Permission denied\norvex.conf: no value for MAIL\n"},
    };
    for (const auto &c : cases) {
        prepare(c.conf == "<dir>" ? "" : c.conf);
        Start how;
        if (c.conf == "<dir>") {
            remove((d.dir + "/orvex.conf").c_str());
            mkdir((d.dir + "/orvex.conf").c_str(), 0755);
        }
        if (c.unreadable) {
            chmod((d.dir + "/orvex.conf").c_str(), 0);
            // Root reads anything: drop the capabilities that let it.
            how.wrapper = {which("setpriv"), "--bounding-set=-dac_override,-dac_read_search"};
        }
        SCOPED_TRACE(c.what);
        expect_refused(c.message, how);
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

TEST_F(Hostile, AHundredMegabyteConfiguration) {
    prepare();
    std::string padding;
    for (int i = 0; padding.size() < 100u * 1024 * 1024; i++)
        padding += "a note that is not an entry, line " + std::to_string(i) + "\n";
    write_file(d.dir + "/orvex.conf", padding + default_conf);
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    expect_log(sentinel, sentinel_logged);
}

} // namespace
