// The guard's watch stream on orvex.sock, against the real daemon: what it
// says, and that a subscriber that stops reading never slows the guard.
#include "daemon_fixture.h"
#include "pigeon_calls.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace {

class WebWatch : public DaemonFixture {
  protected:
    // The word: "watch\n" (orvex-web's) or "bridge\n" (orvex-bridge's).
    std::string word = "watch\n";
    int subscribe() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/orvex.sock", d.dir.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
            send(fd, word.data(), word.size(), MSG_NOSIGNAL) != ssize_t(word.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // A subscriber that has had the stream's hello, its first read in `got`
    // (-1: none in 50 tries). Its word may come after the guard took the
    // connection: then the guard answered as to orvexctl (and closed, so the
    // word may even find the connection gone); a client asks again.
    int subscribe_hello(std::string &got) {
        int fd = -1;
        got.clear();
        for (int tries = 0; got.find("\"hello\"") == std::string::npos && tries < 50; tries++) {
            if (fd >= 0)
                close(fd);
            fd = subscribe();
            got = fd < 0 ? "" : read_until(fd, [](const std::string &g) { return !g.empty(); });
        }
        return fd;
    }
    // Reads lines from `fd` until `done` holds for what was read, or 30 s.
    std::string read_until(int fd, const std::function<bool(const std::string &)> &done) {
        std::string got;
        wait_until([&] {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0)
                    got.append(buf, size_t(n));
            }
            return done(got);
        });
        return got;
    }
    std::vector<nlohmann::json> lines(const std::string &got) {
        std::vector<nlohmann::json> out;
        size_t at = 0, nl;
        while ((nl = got.find('\n', at)) != std::string::npos) {
            out.push_back(nlohmann::json::parse(got.substr(at, nl - at)));
            at = nl + 1;
        }
        return out;
    }
};

TEST_F(WebWatch, SaysEachEventWithItsTime) {
    run();
    std::string got;
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    ASSERT_NE(got.find("\"kind\":\"hello\""), std::string::npos) << got;
    ASSERT_TRUE(daemon_send(d, "Temperature: 45.25°C\nTemperature: 45.5°C\nKitchen danger\n"));
    got += read_until(fd, [](const std::string &g) {
        return g.find("\"kind\":\"mail\"") != std::string::npos &&
               g.find("\"kind\":\"danger\"") != std::string::npos;
    });
    daemon_unplug(d);
    got += read_until(
        fd, [](const std::string &g) { return g.find("\"state\":\"lost\"") != std::string::npos; });
    close(fd);
    std::vector<nlohmann::json> events = lines(got);
    ASSERT_GE(events.size(), 6u) << got;
    EXPECT_EQ(events[0]["kind"], "hello");
    EXPECT_EQ(events[0]["status"]["thresholds"]["temperature"], 40);
    std::vector<std::string> kinds;
    double before = 0;
    for (const nlohmann::json &e : events) {
        kinds.push_back(e["kind"]);
        ASSERT_TRUE(e["time"].is_number()) << e;
        EXPECT_GE(e["time"].get<double>(), before) << "in the order they came";
        EXPECT_GT(e["time"].get<double>(), 1.7e9) << "the wall clock";
        before = e["time"];
    }
    EXPECT_EQ(events[1], (nlohmann::json{{"time", events[1]["time"]},
                                         {"kind", "reading"},
                                         {"name", "temperature"},
                                         {"value", "45.250"}}));
    auto has = [&](const nlohmann::json &want) {
        for (const nlohmann::json &e : events) {
            bool all = true;
            for (auto &[k, v] : want.items())
                all = all && e.contains(k) && e[k] == v;
            if (all)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has({{"kind", "alert"}, {"subject", "厨房危险(火灾)报警!!!"}})) << got;
    EXPECT_TRUE(has({{"kind", "mail"}, {"result", "sent"}})) << got;
    EXPECT_TRUE(has({{"kind", "danger"}})) << got;
    EXPECT_TRUE(has({{"kind", "link"}, {"state", "lost"}})) << got;
}

// Every alarm mail has one subject: the stream's alert line says what each
// is about.
TEST_F(WebWatch, AnAlertSaysWhatItIsAbout) {
    run(conf_with("SILENCE = 1;\n    ALL_CLEAR = yes;\n    ALL_CLEAR_READINGS = 1;"));
    std::string got;
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    auto causes = [&](const std::string &g) {
        std::map<std::string, std::string> c; // cause -> the last such mail's text
        for (const nlohmann::json &e : lines(g.substr(0, g.rfind('\n') + 1)))
            if (e["kind"] == "alert")
                c[e.value("cause", "")] = e.value("text", "");
        return c;
    };
    ASSERT_TRUE(daemon_send(d, "Temperature: 45.25°C\nTemperature: 45.5°C\nTemperature: 20.0°C\n"
                               "CO Concentration: 60 ppm\nCO Concentration: 61 ppm\n"
                               "CO2 Concentration: 950 ppm\nCO2 Concentration: 951 ppm\n"
                               "Kitchen danger\nKitchen danger\n"));
    got += read_until(fd, [&](const std::string &g) { return causes(g).count("silence") > 0; });
    ASSERT_TRUE(daemon_send(d, "Temperature: 21.0°C\n"));
    got += read_until(fd, [&](const std::string &g) { return causes(g).count("restored") > 0; });
    Ran test = run_program({ORVEXCTL_BIN, "test", d.dir});
    EXPECT_EQ(test.status, 0) << test.err;
    got += read_until(fd, [&](const std::string &g) { return causes(g).count("test") > 0; });
    close(fd);
    std::map<std::string, std::string> c = causes(got);
    struct Want {
        const char *cause, *text;
    } wants[] = {
        {"temperature", "Temperature: 45.5°C"},
        {"co", "CO Concentration: 61 ppm"},
        {"co2", "CO2 Concentration: 951 ppm"},
        {"danger", "Kitchen danger"},
        {"silence", "No report from the sensor node for "},
        {"restored", "Reports from the sensor node resumed after "},
        {"all_clear", " back below its threshold"},
        {"test", ""},
    };
    for (const Want &w : wants) {
        ASSERT_TRUE(c.count(w.cause)) << w.cause << "\n" << got;
        EXPECT_NE(c[w.cause].find(w.text), std::string::npos) << w.cause << ": " << c[w.cause];
    }
    EXPECT_EQ(c.size(), 8u) << got;
}

// orvex-bridge's side of the stream against the real guard with a channel
// configured: its tick, and the alerts it has not taken, kept while it is
// away (as after a kill -9) and given to it first when it is back, in
// order, each once; what it acked is not given again. The guard's log and
// mails meanwhile are what they are without it.
TEST_F(WebWatch, ABridgeGetsWhatItMissedInOrderOnceAndItsTicks) {
    Start alone; // this test is the bridge
    alone.bridge = false;
    run(conf_with("PUSH = \"http://127.0.0.1:9/kitchen\";"), alone);
    word = "bridge\n";
    std::string got;
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    got += read_until(
        fd, [&](const std::string &g) { return (got + g).find("\"tick\"") != std::string::npos; });
    auto of_kind = [&](const std::string &g, const char *kind) {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json &e : lines(g.substr(0, g.rfind('\n') + 1)))
            if (e["kind"] == kind)
                out.push_back(e);
        return out;
    };
    // Its configuration, as the guard read it.
    ASSERT_EQ(of_kind(got, "channels").size(), 1u) << got;
    EXPECT_EQ(of_kind(got, "channels")[0]["push"]["url"], "http://127.0.0.1:9/kitchen") << got;
    EXPECT_TRUE(of_kind(got, "channels")[0]["mqtt"].is_null()) << got;
    ASSERT_FALSE(of_kind(got, "tick").empty()) << got;
    EXPECT_EQ(of_kind(got, "tick")[0]["sees"], true) << got;
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    got += read_until(fd, [&](const std::string &g) { return !of_kind(g, "alert").empty(); });
    std::vector<nlohmann::json> first = of_kind(got, "alert");
    ASSERT_EQ(first.size(), 1u) << got;
    EXPECT_EQ(first[0]["push"], "danger");
    // Gone without a word, as a bridge killed: two fires more meanwhile.
    close(fd);
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 60 ppm\nCO Concentration: 61 ppm\n"));
    ASSERT_TRUE(daemon_wait_for(d, "pigeon.calls", "CO Concentration: 61 ppm")) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "Temperature: 45.25°C\nTemperature: 45.5°C\n"));
    ASSERT_TRUE(daemon_wait_for(d, "pigeon.calls", "Temperature: 45.5")) << diagnostics();
    fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    got +=
        read_until(fd, [&](const std::string &g) { return of_kind(got + g, "alert").size() >= 3; });
    std::vector<nlohmann::json> missed = of_kind(got, "alert");
    ASSERT_EQ(missed.size(), 3u) << got;
    EXPECT_EQ(missed[0]["id"], first[0]["id"]) << "not acked: given again";
    EXPECT_EQ(missed[1]["cause"], "co");
    EXPECT_EQ(missed[2]["cause"], "temperature");
    EXPECT_LT(missed[1]["id"].get<long>(), missed[2]["id"].get<long>());
    std::string ack = "ack " + std::to_string(missed[2]["id"].get<long>()) + "\n";
    ASSERT_EQ(send(fd, ack.data(), ack.size(), MSG_NOSIGNAL), ssize_t(ack.size()));
    // Once acked, a bridge that comes again gets its hello and ticks only.
    close(fd);
    fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    got += read_until(
        fd, [&](const std::string &g) { return (got + g).find("\"tick\"") != std::string::npos; });
    EXPECT_TRUE(of_kind(got, "alert").empty()) << got;
    close(fd);
    // The mails went as without a bridge: the danger once, CO and the room's.
    EXPECT_EQ(pigeon_calls(d.dir + "/pigeon.calls").size(), 3u);
}

// Four watches that never leave keep a fifth watch out, never the bridge:
// the kitchen's channels have a slot of their own.
TEST_F(WebWatch, FourWatchesThatStayKeepNoBridgeOut) {
    Start alone; // this test is the bridge
    alone.bridge = false;
    run(conf_with("PUSH = \"http://127.0.0.1:9/kitchen\";"), alone);
    std::string got;
    std::vector<int> four;
    for (int i = 0; i < 4; i++) {
        four.push_back(subscribe_hello(got));
        ASSERT_NE(got.find("\"hello\""), std::string::npos) << i;
    }
    word = "bridge\n";
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    got += read_until(
        fd, [&](const std::string &g) { return (got + g).find("\"tick\"") != std::string::npos; });
    EXPECT_NE(got.find("\"kind\":\"channels\""), std::string::npos) << got;
    EXPECT_EQ(daemon_file(d, "stderr").find("turned away"), std::string::npos)
        << daemon_file(d, "stderr");
    close(fd);
    for (int w : four)
        close(w);
}

// Four watchers that never leave keep a fifth out; one that tries every
// second is said once, and again only after a watcher left and the slots
// filled again.
TEST_F(WebWatch, AWatchTurnedAwayIsSaidOncePerEpisode) {
    run();
    std::string got;
    std::vector<int> four;
    for (int i = 0; i < 4; i++) {
        four.push_back(subscribe_hello(got));
        ASSERT_NE(got.find("\"hello\""), std::string::npos) << i;
    }
    auto turned_away = [&] {
        return occurrences(daemon_file(d, "stderr"), "a watch turned away: 4 watch already\n");
    };
    // A fifth is closed without a word; one whose word came late is
    // answered as orvexctl instead, and tries again.
    auto turned_away_once = [&] {
        for (int tries = 0; tries < 50; tries++) {
            int fd = subscribe();
            if (fd < 0)
                continue;
            std::string g = read_until(fd, [&](const std::string &) {
                char c;
                return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            });
            close(fd);
            EXPECT_EQ(g.find("\"hello\""), std::string::npos) << g;
            if (g.empty())
                return true;
        }
        return false;
    };
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(turned_away_once()) << diagnostics();
    EXPECT_EQ(turned_away(), 1u) << "said once for the episode";
    close(four.back());
    four.pop_back();
    int back = subscribe_hello(got);
    ASSERT_NE(got.find("\"hello\""), std::string::npos) << "a slot was free again";
    ASSERT_TRUE(turned_away_once()) << diagnostics();
    EXPECT_EQ(turned_away(), 2u) << "said again: a new episode";
    close(back);
    for (int fd : four)
        close(fd);
}

// A node that ends its lines with CR LF: the log and pigeon's command line
// keep the report line as it came, CR and all; the alert a person reads on
// the stream (and on MQTT, the push and the summary, from the same text)
// has none.
TEST_F(WebWatch, ACarriageReturnBeforeTheLineFeedIsNoPartOfTheAlertsText) {
    prepare();
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    std::string got;
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 60 ppm\r\nCO Concentration: 61 ppm\r\n"));
    got += read_until(
        fd, [](const std::string &g) { return g.find("\"kind\":\"alert\"") != std::string::npos; });
    close(fd);
    bool seen = false;
    for (const nlohmann::json &e : lines(got))
        if (e["kind"] == "alert") {
            EXPECT_EQ(e["text"], "CO Concentration: 61 ppm") << got;
            seen = true;
        }
    EXPECT_TRUE(seen) << got;
    ASSERT_TRUE(wait_for_calls(1)) << diagnostics(); // (two, after a window's tick)
    EXPECT_EQ(calls()[0].back(), "CO Concentration: 61 ppm\r");
    EXPECT_NE(daemon_file(d, "orvex.log")
                  .find("pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t \"CO "
                        "Concentration: 61 ppm\\x0d\"\n"),
              std::string::npos)
        << diagnostics();
}

// orvexctl hush and hush off are events of the stream, each at once.
TEST_F(WebWatch, AHushAndItsEndAreSaid) {
    run();
    std::string got;
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    time_t asked = time(nullptr);
    Ran on = run_program({ORVEXCTL_BIN, "hush", "5", d.dir});
    ASSERT_EQ(on.status, 0) << on.err;
    got += read_until(
        fd, [](const std::string &g) { return g.find("\"kind\":\"hush\"") != std::string::npos; });
    Ran off = run_program({ORVEXCTL_BIN, "hush", "off", d.dir});
    ASSERT_EQ(off.status, 0) << off.err;
    got += read_until(
        fd, [](const std::string &g) { return g.find("\"state\":\"off\"") != std::string::npos; });
    close(fd);
    std::vector<nlohmann::json> hushes;
    for (const nlohmann::json &e : lines(got))
        if (e["kind"] == "hush")
            hushes.push_back(e);
    ASSERT_EQ(hushes.size(), 2u) << got;
    EXPECT_EQ(hushes[0]["state"], "on");
    EXPECT_GE(hushes[0]["until"].get<double>(), double(asked + 5 * 60));
    EXPECT_LE(hushes[0]["until"].get<double>(), double(time(nullptr) + 5 * 60));
    EXPECT_EQ(hushes[1]["state"], "off");
}

// A subscriber slower than the guard gets what waited, in pieces as its
// socket takes them, while more lines join them: every line whole, once, in
// order. (Fewer bytes than the guard holds for one, however slow.)
TEST_F(WebWatch, ASlowReaderGetsEveryLineOnceInOrder) {
    run();
    std::string got;
    int fd = subscribe_hello(got);
    ASSERT_GE(fd, 0);
    const int reports = 3000;
    // Each line of the stream is under 80 bytes; the guard holds 262144.
    static_assert(reports * 80 < 262144, "more than the guard holds for a subscriber");
    // In pieces, so that lines join those waiting while the socket is full.
    for (int i = 0; i < reports; i += 100) {
        std::string piece;
        for (int k = i; k < i + 100; k++)
            piece += "Onboard temperature " + std::to_string(k) + ".25°C 99.00°F\n";
        ASSERT_TRUE(daemon_send(d, piece));
    }
    const std::string last = "\"value\":\"" + std::to_string(reports - 1) + ".25\"";
    // A reader of 4 KiB a millisecond: the guard makes lines faster, so its
    // socket fills and the rest waits in the guard.
    got += read_until(fd, [&](const std::string &g) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return g.find(last) != std::string::npos;
    });
    close(fd);
    std::vector<nlohmann::json> events = lines(got);
    std::vector<std::string> values;
    for (const nlohmann::json &e : events)
        if (e["kind"] == "reading")
            values.push_back(e["value"]);
    ASSERT_EQ(values.size(), size_t(reports)) << diagnostics();
    for (int i = 0; i < reports; i++)
        ASSERT_EQ(values[size_t(i)], std::to_string(i) + ".25") << i;
    EXPECT_EQ(daemon_file(d, "stderr").find("fell behind"), std::string::npos);
}

// orvex-web stopped (SIGSTOP) reads nothing: the guard goes on logging every
// report as it comes, drops the subscriber once its buffer is full, and
// orvex-web, continued, finds the guard again.
TEST_F(WebWatch, AHungSubscriberIsDroppedAndTheGuardGoesOn) {
    run();
    std::string log = d.dir + "/web.out";
    pid_t web =
        spawn_logged({WEB_BIN, "--socket", d.dir + "/orvex.sock", "--listen",
                      "127.0.0.1:" + std::to_string(free_port()), "--db", d.dir + "/web.db"},
                     log);
    ASSERT_GT(web, 0);
    ASSERT_TRUE(wait_until([&] {
        return daemon_file(d, "web.out").find("watching the guard") != std::string::npos;
    })) << daemon_file(d, "web.out");
    ASSERT_EQ(kill(web, SIGSTOP), 0);
    // Far more than the socket and the guard's buffer hold together.
    const int reports = 4000;
    std::string lines;
    for (int i = 0; i < reports; i++)
        lines +=
            "CO Concentration: " + std::to_string(i % 40) + " ppm\nCO2 Concentration: 600 ppm\n";
    lines += "Temperature: 22.125°C\n";
    ASSERT_TRUE(daemon_send(d, lines));
    EXPECT_TRUE(daemon_wait_for(d, "orvex.log", "Temperature: 22.125°C\n")) << diagnostics();
    EXPECT_EQ(occurrences(daemon_file(d, "orvex.log"), "CO2 Concentration: 600.00 ppm\n"),
              size_t(reports));
    EXPECT_TRUE(daemon_wait_for(d, "stderr",
                                "orvex.sock: a watch fell behind by more than "
                                "262144 bytes; dropped\n"))
        << diagnostics();
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "fell behind"), 1u) << "said once";
    // The guard still answers orvexctl at once.
    Ran r = run_program({ORVEXCTL_BIN, "status", d.dir});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(kill(web, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] {
        return occurrences(daemon_file(d, "web.out"), "watching the guard") == 2;
    })) << daemon_file(d, "web.out");
    kill(web, SIGTERM);
    waitpid(web, nullptr, 0);
}

} // namespace
