// The node simulator in process: options and what each scenario sends.
#include "capture.h"
#include "orvex/orvex.h"
#include "sim/sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// The arguments come by value, so the program name can be put in front without touching the
// caller's list; the parser gets them as main would, with the options from index 1 on.
int parse(std::vector<const char *> args, SimOptions &o, std::string &error) {
    args.insert(args.begin(), "orvex-node-sim");
    return parse_sim_args(int(args.size()), args.data(), o, error);
}

TEST(SimArgs, Accepted) {
    SimOptions o;
    std::string error;
    ASSERT_EQ(parse({"--link", "serial0", "--scenario", "co-leak", "--speed", "10", "--duration",
                     "2.5", "--seed", "7"},
                    o, error),
              0)
        << error;
    EXPECT_EQ(o.link, "serial0");
    EXPECT_EQ(o.scenario, "co-leak");
    EXPECT_EQ(o.speed, 10);
    EXPECT_EQ(o.duration, 2.5);
    EXPECT_EQ(o.seed, 7u);
    // Without fresh options the values of the parse above would remain, and the default scenario
    // checked below would read co-leak instead of calm.
    o = SimOptions();
    ASSERT_EQ(parse({"--replay", "lines.txt", "--rate", "100", "--link", "x"}, o, error), 0);
    EXPECT_EQ(o.replay, "lines.txt");
    EXPECT_EQ(o.rate, 100);
    EXPECT_EQ(o.scenario, "calm");
    EXPECT_FALSE(o.crlf);
    o = SimOptions();
    ASSERT_EQ(parse({"--link", "x", "--crlf", "--scenario", "fire"}, o, error), 0) << error;
    EXPECT_TRUE(o.crlf);
    EXPECT_EQ(o.scenario, "fire");
    // Three results are told apart: 0 for accepted options, 1 for help, 2 for a mistake with its
    // text in error.
    EXPECT_EQ(parse({"--help"}, o, error), 1);
}

TEST(SimArgs, Rejected) {
    struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{}, "--link PATH is missing"},
        {{"--link", "x", "--scenario", "flood"},
         "unknown scenario 'flood' (calm, fire, co-leak, co2)"},
        {{"--link", "x", "--rate", "0"}, "--rate: not a valid number: 0"},
        {{"--link", "x", "--speed", "fast"}, "--speed: not a valid number: fast"},
        {{"--link", "x", "--duration", "-1"}, "--duration: not a valid number: -1"},
        {{"--link", "x", "--seed", "1.5"}, "--seed: not a valid number: 1.5"},
        {{"--link", "x", "--duration"}, "--duration needs a value"},
        {{"--link", "x", "--loud", "1"}, "unknown option --loud"},
        {{"--link", "x", "--scenario", "fire", "--replay", "f"},
         "--scenario and --replay exclude each other"},
    };
    // Options and error are new for each case, so a message left by one case cannot satisfy the
    // next.
    for (const auto &c : cases) {
        SimOptions o;
        std::string error;
        EXPECT_EQ(parse(c.args, o, error), 2) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(SimScenarios, TheMonitorRecognisesEveryReport) {
    // Thresholds of a million keep ordinary readings from raising an alert, so the captured output
    // is about the report itself.
    CONF conf{"cook@example.org", "1000000", "1000000", "1000000"};
    for (const char *scenario : {"calm", "fire", "co-leak", "co2"}) {
        std::mt19937 noise(1);
        for (int t = 0; t < 60; t++) {
            for (const std::string &line : scenario_reports(scenario, t, noise)) {
                if (line.find("Kitchen danger") != std::string::npos)
                    continue; // mails from the second one on: the daemon tests cover it
                // New data for each line: a report must be recognised on its own, whatever came
                // before it.
                DATA data;
                std::string log = capture_stdout(
                    [&] { process_line(line.c_str(), conf, data, log_actions(), nullptr); });
                EXPECT_NE(log, "") << scenario << " " << t << ": " << line;
                // A line can be logged and still carry no number; nan in the output would show
                // that.
                EXPECT_EQ(log.find("nan"), std::string::npos) << line;
            }
        }
    }
}

// The first second whose report of `kind` reaches `threshold`, or -1.
int first_crossing(const char *scenario, const char *pattern, double threshold, unsigned seed) {
    // The generator's state runs on from second to second, so the search starts at second 0 with a
    // new one; the same seed then gives the same reports.
    std::mt19937 noise(seed);
    for (int t = 0; t < 120; t++) {
        for (const std::string &line : scenario_reports(scenario, t, noise)) {
            float v;
            // The pattern also picks the kind of report: "CO Concentration: %f" fails at the 2 of
            // a CO2 line, sscanf returns 0 and v is not looked at.
            if (sscanf(line.c_str(), pattern, &v) == 1 && v >= threshold)
                return t;
        }
    }
    // Not reached within the 120 seconds searched, t from 0 to 119.
    return -1;
}

TEST(SimScenarios, IncidentsReachTheUsualThresholdsWhenTheySay) {
    struct {
        const char *scenario;
        const char *pattern;
        double threshold;
        int second; // -1: never
    } cases[] = {
        {"fire", "Temperature: %f", 40, 11},        {"co-leak", "CO Concentration: %f", 50, 11},
        {"co2", "CO2 Concentration: %f", 900, 10},  {"fire", "CO Concentration: %f", 50, -1},
        {"calm", "Temperature: %f", 40, -1},        {"calm", "CO Concentration: %f", 50, -1},
        {"calm", "CO2 Concentration: %f", 900, -1},
    };
    // Fifty seeds per case show that the noise neither moves a crossing by a second nor lifts a
    // calm reading over its threshold.
    for (const auto &c : cases)
        for (unsigned seed = 1; seed <= 50; seed++)
            EXPECT_EQ(first_crossing(c.scenario, c.pattern, c.threshold, seed), c.second)
                << c.scenario << " " << c.pattern << " seed " << seed;
}

TEST(SimScenarios, FireReportsDangerEveryFourSecondsFromSecond18) {
    std::mt19937 noise(3);
    std::vector<int> seconds;
    for (int t = 0; t < 40; t++)
        for (const std::string &line : scenario_reports("fire", t, noise))
            if (line == "Kitchen danger! CH4 detected")
                seconds.push_back(t);
    // From 18 in steps of 4, the last one below 40 is 38; the next would fall at 42, after the
    // loop's end.
    EXPECT_EQ(seconds, (std::vector<int>{18, 22, 26, 30, 34, 38}));
}

} // namespace
