// orvexctl hush and orvexctl test against the real daemon: a hush holds the
// threshold mails and nothing else, ends with `hush off` and re-arms; the
// test alert's verdict is pigeon's; one test per 10 s; only who may write to
// the socket may ask either.
#include "daemon_fixture.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

class Requests : public DaemonFixture {
  protected:
    Ran ctl(std::vector<std::string> args) {
        args.insert(args.begin(), ORVEXCTL_BIN);
        args.push_back(d.dir);
        return run_program(args);
    }
    bool wait_for_log(const std::string &part, size_t n = 1) {
        return wait_until([&] { return occurrences(daemon_file(d, "orvex.log"), part) >= n; });
    }
    // Whether any recorded pigeon call has `arg` among its arguments.
    static bool has_arg(const std::vector<std::string> &call, const std::string &arg) {
        return std::find(call.begin(), call.end(), arg) != call.end();
    }
};

TEST_F(Requests, AHushHoldsThresholdMailsOnlyAndItsEndReArms) {
    Ran hushed, shown;
    bool out = false;
    // Each threshold's pair is its first trigger alone before the first
    // tick (before_tick); after it, the window's mail is held or goes too.
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        run();
        hushed = ctl({"hush", "5"});
        ASSERT_EQ(hushed.status, 0) << hushed.err;
        ASSERT_TRUE(wait_for_log("hush: threshold mails held until ")) << diagnostics();
        shown = ctl({"status"});
        // A trigger of CO: its warnings as ever, its mail held and said.
        send_and_settle("CO Concentration: 60 ppm\nCO Concentration: 60 ppm\n",
                        "CO Concentration: 60.00 ppm\n");
        ASSERT_TRUE(wait_for_log("hush: held the CO mail (60.000 ppm)\n")) << diagnostics();
        // CO2 at twice its threshold mails through the hush.
        send_and_settle("CO2 Concentration: 1800 ppm\nCO2 Concentration: 1800 ppm\n",
                        "CO2 Concentration: 1800.00 ppm\n");
        ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
        out = wait_for_log("hush: the CO2 mail goes out (1800.000 ppm, at or above 2 times "
                           "its threshold)\n");
        if (before_tick(since))
            break;
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first window";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    EXPECT_NE(hushed.out.find("hush: threshold mails held until "), std::string::npos)
        << hushed.out;
    EXPECT_NE(shown.out.find("hush:        threshold mails held until "), std::string::npos)
        << shown.out;
    EXPECT_EQ(occurrences(daemon_file(d, "orvex.log"), "CO Concentration: 60.00 ppm\n"), 2u);
    EXPECT_TRUE(out) << diagnostics();
    // A danger report is never held.
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_for_calls(2)) << diagnostics();
    Calls c = calls();
    EXPECT_TRUE(has_arg(c[0], "CO2 Concentration: 1800 ppm")) << diagnostics();
    EXPECT_EQ(c.size(), 2u) << "the CO mail stays held";

    Ran off = ctl({"hush", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    ASSERT_TRUE(wait_for_log("hush: off, threshold mails go out again\n")) << diagnostics();
    EXPECT_NE(ctl({"status"}).out.find("hush:        off\n"), std::string::npos);
    // CO still high: its next trigger mails at once, as a first alert does.
    send_and_settle("CO Concentration: 61 ppm\nCO Concentration: 61 ppm\n",
                    "CO Concentration: 61.00 ppm\n");
    ASSERT_TRUE(wait_for_calls(3)) << diagnostics();
    EXPECT_TRUE(has_arg(calls()[2], "CO Concentration: 61 ppm")) << diagnostics();
    // Each line of the hush once: its start, what it held, what went
    // through, its end.
    std::string log = daemon_file(d, "orvex.log");
    EXPECT_EQ(occurrences(log, "hush: held"), 1u);
    EXPECT_EQ(occurrences(log, "hush: threshold mails held until "), 1u);
    EXPECT_EQ(occurrences(log, "hush: the CO2 mail goes out"), 1u);
    EXPECT_EQ(occurrences(log, "hush: off, threshold mails go out again\n"), 1u) << log;
}

// A hush and a reading that rises through its override (twice its
// threshold): the mail it held goes out at the first reading past the
// override, trigger or not; a reading past it from the start mails at its
// trigger, as without a hush; one that stays below stays held. Each case
// runs for the three quantities at once: they are independent.
struct OverrideCase {
    const char *name;
    std::vector<double> factors; // each reading as a multiple of its threshold
    bool mailed;                 // whether one mail of each quantity goes out
    bool held;                   // whether its mail was held first
    // After so many readings of each quantity the case waits for the
    // window's tick (0: it runs within the first window): the reading that
    // sends what is owed may then be a trigger that the window mails too.
    size_t tick_after = 0;
};

class HushOverride : public Requests, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(HushOverride, AReadingPastTheOverrideSendsWhatTheHushHeld) {
    const OverrideCase &c = GetParam();
    struct Quantity {
        const char *format, *logged, *name;
        double threshold;
    };
    const Quantity quantities[] = {
        {"Temperature: %g°C\n", "Temperature: %.3f°C\n", "room temperature", 40},
        {"CO Concentration: %g ppm\n", "CO Concentration: %.2f ppm\n", "CO", 50},
        {"CO2 Concentration: %g ppm\n", "CO2 Concentration: %.2f ppm\n", "CO2", 900},
    };
    // A case without a tick within the first window: after one, the
    // window's mail of a second trigger would be a second mail, as without
    // a hush.
    std::vector<std::string> expected;
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        run();
        ASSERT_EQ(ctl({"hush", "5"}).status, 0);
        ASSERT_TRUE(wait_for_log("hush: threshold mails held until ")) << diagnostics();
        expected.clear();
        auto send = [&](const Quantity &q, size_t from, size_t to) {
            char line[96], logged[96];
            for (size_t i = from; i < to; i++) {
                snprintf(line, sizeof line, q.format, c.factors[i] * q.threshold);
                snprintf(logged, sizeof logged, q.logged, c.factors[i] * q.threshold);
                send_and_settle(line, logged);
            }
        };
        size_t first = c.tick_after > 0 ? c.tick_after : c.factors.size();
        for (const Quantity &q : quantities)
            send(q, 0, first);
        if (c.tick_after > 0) {
            // Every window flag raised: the next trigger of each is due a mail.
            ASSERT_TRUE(wait_until([&] { return flag(1) == 1 && flag(2) == 1 && flag(3) == 1; }))
                << diagnostics();
            for (const Quantity &q : quantities)
                send(q, first, c.factors.size());
        }
        for (const Quantity &q : quantities) {
            SCOPED_TRACE(q.name);
            char last[96];
            snprintf(last, sizeof last, q.format, c.factors.back() * q.threshold);
            if (c.mailed)
                expected.push_back(std::string(last, strlen(last) - 1));
            EXPECT_EQ(occurrences(daemon_file(d, "orvex.log"),
                                  std::string("hush: held the ") + q.name + " mail") > 0,
                      c.held)
                << diagnostics();
        }
        if (c.tick_after > 0 || before_tick(since))
            break;
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first window";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    // Whatever was still to come has had the time of a mail.
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_for_calls(expected.size() + 1)) << diagnostics();
    std::string log = daemon_file(d, "orvex.log");
    for (const Quantity &q : quantities)
        EXPECT_EQ(occurrences(log, std::string("hush: the ") + q.name + " mail goes out ("),
                  c.mailed ? 1u : 0u)
            << q.name << diagnostics();
    Calls got = calls();
    ASSERT_EQ(got.size(), expected.size() + 1) << diagnostics();
    for (const std::string &text : expected)
        EXPECT_EQ(std::count_if(
                      got.begin(), got.end(),
                      [&](const std::vector<std::string> &call) { return has_arg(call, text); }),
                  1)
            << text << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HushOverride,
    ::testing::Values(OverrideCase{"BelowThenOver", {1.98, 1.98, 2}, true, true},
                      OverrideCase{"OverFromTheStart", {2, 2}, true, false},
                      OverrideCase{"OnlyBelow", {1.98, 1.98, 1.98, 1.98}, false, true},
                      OverrideCase{
                          "OverOnATriggerAfterATick", {1.98, 1.98, 1.98, 2}, true, true, 2}),
    [](const ::testing::TestParamInfo<OverrideCase> &info) { return info.param.name; });

TEST_F(Requests, AHushLongerThanTheMaximumIsRefusedWithTheLimitNamed) {
    run(conf_with("HUSH_MAX_MINUTES = 3;"));
    Ran r = ctl({"hush", "5"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("5 minutes is longer than HUSH_MAX_MINUTES (3)"), std::string::npos)
        << r.err;
    EXPECT_NE(ctl({"status"}).out.find("hush:        off\n"), std::string::npos);
}

struct TestCase {
    const char *name;
    std::pair<std::string, std::string> pigeon; // how the stand-in behaves
    int status;
    const char *out;
};

class TestAlert : public Requests, public ::testing::WithParamInterface<TestCase> {};

TEST_P(TestAlert, ItsVerdictIsPigeonsAndOneTestPerTenSeconds) {
    Start how;
    how.env = {GetParam().pigeon};
    Ran r, again;
    Calls first;
    size_t after = 0;
    std::string log;
    // The guard counts its 10 s in whole seconds of the wall clock: two
    // tests asked within 9 s are inside them. A run slower than that (the
    // hanging mail's answer takes its 2 s time-out) starts again.
    for (int attempt = 1;; attempt++) {
        run(conf_with("NAME = \"Flat 3\";"), how);
        auto since = std::chrono::steady_clock::now();
        r = ctl({"test"});
        first = calls();
        log = daemon_file(d, "orvex.log");
        // At once again: refused, and no second mail.
        again = ctl({"test"});
        after = calls().size();
        if (std::chrono::steady_clock::now() < since + std::chrono::seconds(9))
            break;
        ASSERT_LT(attempt, run_attempts) << "no two tests were asked within 9 s";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    EXPECT_EQ(r.status, GetParam().status) << r.err << diagnostics();
    EXPECT_EQ(r.out, GetParam().out);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(has_arg(first[0], "厨房报警测试 [Flat 3]"));
    EXPECT_NE(log.find("pigeon -r \"cook@example.org\" -s \"厨房报警测试 [Flat 3]\" -t \"This is "
                       "a test of the kitchen alarm of Flat 3 on "),
              std::string::npos)
        << log;
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("one per 10 s at most"), std::string::npos) << again.err;
    EXPECT_EQ(after, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pigeon, TestAlert,
    ::testing::Values(
        TestCase{"Takes", {"PIGEON_EXIT", "0"}, 0, "mail: handed to the transport\n"},
        TestCase{
            "Fails", {"PIGEON_EXIT", "75"}, 1, "mail: not sent: pigeon exited with status 75\n"},
        // The test's answer waits for the mail's time-out (2 s in these daemons).
        TestCase{"Hangs", {"PIGEON_HANG", "1"}, 1, "mail: not sent: pigeon killed after 2 s\n"}),
    [](const ::testing::TestParamInfo<TestCase> &i) { return std::string(i.param.name); });

TEST_F(Requests, OneWhoMayNotWriteToTheSocketCanNeitherHushNorTest) {
    run();
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    for (const char *asked : {"hush", "test"}) {
        SCOPED_TRACE(asked);
        Ran r = run_program({which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                             ORVEXCTL_BIN, asked, d.dir});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "orvexctl: " + d.dir + "/orvex.sock: Permission denied (ask as root)\n");
    }
    nlohmann::json s = nlohmann::json::parse(ctl({"status", "--json"}).out);
    EXPECT_EQ(s["hush"]["on"], false);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(daemon_file(d, "orvex.log").find("hush"), std::string::npos);
    EXPECT_EQ(daemon_file(d, "orvex.log").find("pigeon"), std::string::npos);
}

} // namespace

namespace {

// The summary in the running guard: one due while it was down goes out at
// its start, once, and its time is kept. (Its period and text at the times
// of day are SummaryGuard's and Summary's, with the clock a parameter: a
// daemon test would wait for SUMMARY_AT.)
TEST_F(Requests, ASummaryDueWhileTheGuardWasDownGoesOutAtItsStart) {
    prepare(conf_with("SUMMARY = daily;"));
    time_t long_ago = time(nullptr) - 3 * 86400;
    write_file(d.dir + "/orvex.summary", std::to_string(long(long_ago)) + "\n");
    ASSERT_TRUE(daemon_start(d, Start()));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics();
    EXPECT_TRUE(has_arg(calls()[0], "厨房监测日报")) << diagnostics();
    // The file holds the time as a number and a line feed.
    EXPECT_TRUE(wait_until([&] {
        return atol(daemon_file(d, "orvex.summary").c_str()) >= long(long_ago) + 86400;
    })) << daemon_file(d, "orvex.summary");
    send_and_settle("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
    EXPECT_EQ(calls().size(), 1u) << "one, however many were missed";
}

} // namespace
