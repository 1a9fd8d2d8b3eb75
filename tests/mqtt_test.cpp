// The real daemon publishing to a real Mosquitto broker on a loopback port,
// watched by mosquitto_sub.
#include "mqtt_fixture.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <set>

namespace {

TEST_F(Mqtt, ReadingsDangerAlertsAndRetainedDiscoveryReachTheBroker) {
    std::string sub = run_online();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(daemon_send(d, "Temperature: 21.5°C\nOnboard temperature 30.25°C 86.45°F\n"
                               "CO Concentration: 2.5 ppm\nCO2 Concentration: 610 ppm\n"
                               "Kitchen danger\nKitchen danger\n"));
    for (const char *line :
         {"orvex/kitchen/temperature 21.500", "orvex/kitchen/onboard_temperature 30.25",
          "orvex/kitchen/co 2.50", "orvex/kitchen/co2 610.00", "orvex/kitchen/danger ON",
          "orvex/kitchen/link ON"})
        EXPECT_TRUE(seen(sub, line)) << line << "\n" << read_file(sub);
    ASSERT_TRUE(wait_until([&] { return !payloads(sub, "orvex/kitchen/alert").empty(); }));
    std::vector<std::string> alerts = payloads(sub, "orvex/kitchen/alert");
    ASSERT_EQ(alerts.size(), 1u) << "one alert per mail";
    nlohmann::json alert = nlohmann::json::parse(alerts[0]);
    EXPECT_EQ(alert["subject"], "厨房危险(火灾)报警!!!");
    EXPECT_EQ(alert["text"], "Kitchen danger");
    EXPECT_EQ(alert["time"].get<std::string>().size(), 24u) << alert["time"];
    EXPECT_EQ(daemon_file(d, "orvex.log").find("CO2 Concentration: 610.00 ppm\n"),
              std::string("Temperature: 21.500°C\nOnboard temperature 30.25°C 86.45°F\n"
                          "CO Concentration: 2.50 ppm\n")
                  .size());

    // A subscriber that comes later still gets the configurations: retained.
    std::string late = subscribe();
    ASSERT_TRUE(wait_until([&] {
        std::string t = read_file(late);
        return t.find("/danger/config ") != std::string::npos &&
               t.find("/link/config ") != std::string::npos;
    })) << read_file(late);
    std::string text = read_file(late);
    int sensors = 0;
    for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string line = text.substr(p, e - p);
        if (line.rfind("homeassistant/", 0) != 0)
            continue;
        size_t space = line.find(' ');
        std::string topic = line.substr(0, space);
        nlohmann::json c = nlohmann::json::parse(line.substr(space + 1));
        SCOPED_TRACE(topic);
        EXPECT_EQ(topic.substr(topic.size() - 7), "/config");
        EXPECT_FALSE(c.value("unique_id", "").empty());
        EXPECT_EQ(c["availability_topic"], "orvex/kitchen/availability");
        EXPECT_EQ(c["state_topic"].get<std::string>().rfind("orvex/kitchen/", 0), 0u);
        EXPECT_FALSE(c["device"]["identifiers"].empty());
        EXPECT_EQ(c["device"]["model"], "orvex");
        if (topic.rfind("homeassistant/sensor/", 0) == 0) {
            sensors++;
            EXPECT_EQ(c["state_class"], "measurement");
            EXPECT_EQ(c["expire_after"], 60) << "tied to SILENCE";
            EXPECT_FALSE(c.value("unit_of_measurement", "").empty());
        }
        if (topic.find("/co2/config") != std::string::npos) {
            EXPECT_EQ(c["device_class"], "carbon_dioxide");
            EXPECT_EQ(c["unit_of_measurement"], "ppm");
        }
        if (topic.find("/temperature/config") != std::string::npos &&
            topic.find("onboard") == std::string::npos) {
            EXPECT_EQ(c["device_class"], "temperature");
            EXPECT_EQ(c["unit_of_measurement"], "°C");
        }
        if (topic.find("/danger/config") != std::string::npos) {
            EXPECT_EQ(c["device_class"], "gas");
            EXPECT_GT(c["off_delay"].get<int>(), 0);
        }
        if (topic.find("/link/config") != std::string::npos) {
            EXPECT_EQ(c["device_class"], "connectivity");
        }
    }
    EXPECT_EQ(sensors, 4);
}

// The hush on its retained state topic, and the test alert marked as one.
TEST_F(Mqtt, TheHushIsAStateAndTheTestAlertIsMarked) {
    std::string sub = run_online();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(seen(sub, "orvex/kitchen/hush OFF")) << read_file(sub);
    ASSERT_EQ(run_program({ORVEXCTL_BIN, "hush", d.dir}).status, 0);
    EXPECT_TRUE(seen(sub, "orvex/kitchen/hush ON")) << read_file(sub);
    ASSERT_EQ(run_program({ORVEXCTL_BIN, "hush", "off", d.dir}).status, 0);
    EXPECT_TRUE(wait_until([&] { return payloads(sub, "orvex/kitchen/hush").size() == 3; }))
        << read_file(sub);
    EXPECT_EQ(payloads(sub, "orvex/kitchen/hush").back(), "OFF");

    Ran test = run_program({ORVEXCTL_BIN, "test", d.dir});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.out, "mail: handed to the transport\nmqtt: handed to the broker\n");
    ASSERT_TRUE(wait_until([&] { return !payloads(sub, "orvex/kitchen/alert").empty(); }));
    nlohmann::json alert = nlohmann::json::parse(payloads(sub, "orvex/kitchen/alert")[0]);
    EXPECT_EQ(alert["subject"], "厨房报警测试");
    EXPECT_EQ(alert["test"], true);
}

// HUSH_BUTTON: the button through discovery; its press hushes for the
// default time; any other payload is ignored and said once.
TEST_F(Mqtt, TheHushButtonsPressHushes) {
    prepare(conf("    HUSH_BUTTON = yes;\n"));
    start_broker();
    std::string sub = subscribe();
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(seen(sub, "orvex/kitchen/hush OFF")) << read_file(sub);
    std::string button;
    // The button's own line: the hush's binary sensor has a config of the
    // same name, and a subscriber that came late gets the retained ones in
    // the broker's order, not in the order they were published.
    ASSERT_TRUE(wait_until([&] {
        std::string t = read_file(sub);
        size_t at = t.find("homeassistant/button/");
        size_t end = t.find('\n', at);
        size_t config = t.find("/hush/config ", at);
        if (at == std::string::npos || end == std::string::npos || config > end)
            return false;
        button = t.substr(config + 13, end - config - 13);
        return true;
    })) << read_file(sub);
    nlohmann::json c = nlohmann::json::parse(button, nullptr, false);
    EXPECT_EQ(c["command_topic"], "orvex/kitchen/hush/set") << button;
    EXPECT_EQ(c["payload_press"], "PRESS") << button;
    auto publish = [&](const char *payload) {
        return run_program({which("mosquitto_pub"), "-h", "127.0.0.1", "-p",
                            std::to_string(broker.port), "-t", "orvex/kitchen/hush/set", "-m",
                            payload})
            .status;
    };
    for (const char *wrong : {"press", "ON"})
        ASSERT_EQ(publish(wrong), 0);
    ASSERT_TRUE(wait_until([&] {
        return daemon_file(d, "stderr").find("ignored the payload 'press'") != std::string::npos;
    })) << diagnostics();
    ASSERT_EQ(publish("PRESS"), 0);
    EXPECT_TRUE(seen(sub, "orvex/kitchen/hush ON")) << read_file(sub);
    EXPECT_TRUE(wait_until([&] {
        return daemon_file(d, "orvex.log").find("hush: threshold mails held until ") !=
               std::string::npos;
    })) << diagnostics();
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "ignored the payload"), 1u) << "said once";
    EXPECT_EQ(nlohmann::json::parse(
                  run_program({ORVEXCTL_BIN, "status", "--json", d.dir}).out)["hush"]["on"],
              true);
}

// A retained PRESS is kept by the broker, not pressed: it must not hush the
// guard at its start nor at a reconnect, and the guard clears it.
TEST_F(Mqtt, ARetainedPressIsNoPressAndIsCleared) {
    prepare(conf("    HUSH_BUTTON = yes;\n"));
    start_broker();
    const std::string button = "orvex/kitchen/hush/set";
    auto retain_press = [&] {
        return run_program({which("mosquitto_pub"), "-h", "127.0.0.1", "-p",
                            std::to_string(broker.port), "-t", button, "-m", "PRESS", "-r"})
            .status;
    };
    // What the broker keeps on the button's topic: a subscriber gets it at
    // once, or nothing within its second.
    auto retained = [&] {
        return run_program({which("mosquitto_sub"), "-h", "127.0.0.1", "-p",
                            std::to_string(broker.port), "-t", button, "--retained-only", "-C", "1",
                            "-W", "1"})
            .out;
    };
    ASSERT_EQ(retain_press(), 0);
    ASSERT_EQ(retained(), "PRESS\n");
    std::string sub = subscribe();
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_wait_for(d, "stderr",
                                "mqtt: " + button +
                                    " holds a retained message, which is no press: ignored, and "
                                    "cleared where the broker lets this guard publish there\n"))
        << diagnostics();
    EXPECT_TRUE(wait_until([&] { return retained().empty(); })) << "cleared";
    EXPECT_TRUE(seen(sub, "orvex/kitchen/hush OFF")) << read_file(sub);
    // A press kept while the guard was away, found at its reconnect.
    std::string connected = "mqtt: connected to 127.0.0.1:" + std::to_string(broker.port) + "\n";
    for (int attempt = 1;; attempt++) {
        size_t before = occurrences(daemon_file(d, "stderr"), connected);
        stop_broker_and_subscribers();
        ASSERT_TRUE(daemon_wait_for(d, "stderr",
                                    "mqtt: cannot connect to 127.0.0.1:" +
                                        std::to_string(broker.port) + ": Connection refused\n"))
            << diagnostics();
        start_broker();
        ASSERT_EQ(retain_press(), 0);
        // The guard waits a second or two between tries: a guard back before
        // the press was retained got it as a press of the moment.
        if (occurrences(daemon_file(d, "stderr"), connected) == before)
            break;
        ASSERT_LT(attempt, run_attempts) << "the guard was back before the press every time";
        ASSERT_EQ(run_program({ORVEXCTL_BIN, "hush", "off", d.dir}).status, 0);
    }
    ASSERT_TRUE(wait_until([&] { return retained().empty(); })) << diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log").find("hush: threshold mails held until "),
              std::string::npos)
        << diagnostics();
    EXPECT_EQ(nlohmann::json::parse(
                  run_program({ORVEXCTL_BIN, "status", "--json", d.dir}).out)["hush"]["on"],
              false);
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "ignored the payload"), 0u)
        << "an empty payload clears, and says nothing";
}

TEST_F(Mqtt, ABrokerThatGoesAwayCostsNoReportAndIsRejoinedWithTheNewestStates) {
    std::string again;
    // What waited goes out when the guard is back, to whoever has subscribed
    // by then: the subscriber must be there first. The restarted broker logs
    // who connected and who subscribed, in its order; a run in which the
    // guard was quicker tells nothing and goes again.
    for (int attempt = 1;; attempt++) {
        run_online();
        ASSERT_FALSE(HasFailure());
        stop_process(subscribers[0]);
        broker_stop(broker);
        ASSERT_TRUE(daemon_wait_for(d, "stderr",
                                    "mqtt: cannot connect to 127.0.0.1:" +
                                        std::to_string(broker.port) + ": Connection refused\n"))
            << diagnostics();

        // Everything is logged and mailed as if nothing had happened.
        std::string logged;
        std::string reports;
        for (int i = 0; i < 1200; i++) { // a reading without a threshold
            reports += "Onboard temperature " + std::to_string(i) + "°C 0°F\n";
            logged += "Onboard temperature " + std::to_string(i) + ".00°C 0.00°F\n";
        }
        expect_log(reports + "Kitchen danger\nKitchen danger\n",
                   logged + "Kitchen danger (fire) alarm detects CH4!!!\n"
                            "Kitchen danger (fire) alarm detects CH4!!!\n"
                            "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t "
                            "\"Kitchen danger\"\n");
        EXPECT_TRUE(wait_for_calls(1));

        size_t from = read_file(broker.log).size();
        broker.extra = "allow_anonymous true\nlog_type error\nlog_type warning\nlog_type notice\n"
                       "log_type information\nlog_type subscribe\n";
        start_broker();
        again = subscribe();
        ASSERT_TRUE(seen(again, "orvex/kitchen/availability online")) << diagnostics();
        std::string said = read_file(broker.log).substr(from);
        size_t subscribed = said.find(" 0 orvex/#\n"), back = said.find(" as orvex-");
        if (subscribed != std::string::npos && back != std::string::npos && subscribed < back)
            break;
        ASSERT_LT(attempt, run_attempts) << "the guard was back before the subscriber each time";
        stop_broker_and_subscribers();
        broker.extra.clear();
        ASSERT_TRUE(daemon_finish(d, false));
    }
    ASSERT_TRUE(wait_until([&] { return !payloads(again, "orvex/kitchen/alert").empty(); }))
        << read_file(again);
    std::vector<std::string> alerts = payloads(again, "orvex/kitchen/alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(alerts[0])["text"], "Kitchen danger");
    // A reading is a state: only its newest value waited. The events waited
    // in order, after the states.
    EXPECT_EQ(payloads(again, "orvex/kitchen/onboard_temperature"),
              std::vector<std::string>{"1199.00"});
    EXPECT_EQ(payloads(again, "orvex/kitchen/danger"), (std::vector<std::string>{"ON", "ON"}));
    std::string text = read_file(again);
    EXPECT_LT(text.find("orvex/kitchen/onboard_temperature 1199.00"),
              text.find("orvex/kitchen/danger ON"));
    EXPECT_LT(text.find("orvex/kitchen/danger ON"), text.find("orvex/kitchen/alert "));
    ASSERT_TRUE(daemon_send(d, "CO2 Concentration: 700 ppm\n"));
    EXPECT_TRUE(seen(again, "orvex/kitchen/co2 700.00")) << read_file(again);
    // Each change said once: connected, lost, refused while away, connected again.
    std::string err = daemon_file(d, "stderr");
    std::string where = "127.0.0.1:" + std::to_string(broker.port);
    EXPECT_EQ(err, "mqtt: connected to " + where + "\nmqtt: lost " + where +
                       ": The connection was lost.\nmqtt: cannot connect to " + where +
                       ": Connection refused\nmqtt: connected to " + where + "\n");
}

// A backlog that one read takes whole (the guard stopped while it is sent):
// each reading topic ends at its newest value, and nothing older comes after
// a newer one; every danger report and alert of it arrives, in order.
TEST_F(Mqtt, ABurstInOneReadGoesAsTheNewestOfEachTopicAndEveryEventInOrder) {
    std::map<std::string, std::vector<std::string>> sent; // topic: its values, in order
    std::string burst;
    auto reading = [&](const std::string &topic, const std::string &line,
                       const std::string &shown) {
        burst += line + "\n";
        sent["orvex/kitchen/" + topic].push_back(shown);
    };
    auto round = [&](int i) {
        reading("temperature", "Temperature: " + std::to_string(20 + i) + "°C",
                std::to_string(20 + i) + ".000");
        reading("onboard_temperature",
                "Onboard temperature " + std::to_string(30 + i) + "°C 86.45°F",
                std::to_string(30 + i) + ".00");
        reading("co", "CO Concentration: " + std::to_string(i) + " ppm", std::to_string(i) + ".00");
        reading("co2", "CO2 Concentration: " + std::to_string(600 + i) + " ppm",
                std::to_string(600 + i) + ".00");
    };
    for (int i = 0; i < 10; i++)
        round(i);
    // Three mails (two readings over a threshold mail once) and two danger reports.
    reading("co", "CO Concentration: 60 ppm", "60.00");
    reading("co", "CO Concentration: 60 ppm", "60.00");
    burst += "Kitchen danger\nKitchen danger\n";
    reading("temperature", "Temperature: 45°C", "45.000");
    reading("temperature", "Temperature: 45°C", "45.000");
    for (int i = 10; i < 20; i++)
        round(i);
    ASSERT_LT(burst.size(), 4096u) << "one read of the link takes it whole";
    const std::vector<std::string> events = {"alert CO Concentration: 60 ppm", "danger ON",
                                             "danger ON", "alert Kitchen danger",
                                             "alert Temperature: 45°C"};
    // The events as they arrived: each alert by its text.
    std::string sub;
    auto arrived = [&] {
        std::vector<std::string> out;
        std::string text = read_file(sub);
        const std::string base = "orvex/kitchen/";
        for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
            std::string line = text.substr(p, e - p);
            if (line.rfind(base + "danger ", 0) == 0)
                out.push_back(line.substr(base.size()));
            else if (line.rfind(base + "alert ", 0) == 0)
                out.push_back(
                    "alert " +
                    nlohmann::json::parse(line.substr(line.find(' ') + 1)).value("text", "?"));
        }
        return out;
    };
    // Each threshold's pair is its first trigger alone before the first
    // tick (before_tick); after it, the window mails too.
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        sub = run_online();
        ASSERT_FALSE(HasFailure());
        pid_t monitor = daemon_processes(d).monitor;
        ASSERT_TRUE(daemon_signal(d, monitor, SIGSTOP));
        bool written = daemon_send(d, burst);
        ASSERT_TRUE(daemon_signal(d, monitor, SIGCONT));
        ASSERT_TRUE(written);
        EXPECT_TRUE(wait_until([&] {
            for (const auto &[topic, values] : sent) {
                std::vector<std::string> got = payloads(sub, topic);
                if (got.empty() || got.back() != values.back())
                    return false;
            }
            return arrived().size() >= events.size();
        })) << read_file(sub);
        if (before_tick(since))
            break;
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first window";
        stop_broker_and_subscribers();
        ASSERT_TRUE(daemon_finish(d, false));
    }
    EXPECT_EQ(arrived(), events) << read_file(sub);
    for (const auto &[topic, values] : sent) {
        SCOPED_TRACE(topic);
        std::vector<std::string> got = payloads(sub, topic);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), values.back()) << "the newest value last";
        // What came is a part of what was sent, in its order.
        size_t at = 0;
        for (const std::string &v : got) {
            while (at < values.size() && values[at] != v)
                at++;
            EXPECT_LT(at, values.size()) << v << " out of order in " << read_file(sub);
            at++;
        }
    }
}

// A reading and the alert it sets off come from one line, so from one turn:
// the reading goes first, as each did when it went on its own.
TEST_F(Mqtt, AnAlertFollowsTheReadingThatSetItOff) {
    std::string sub = run_online();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(daemon_send(d, "Temperature: 45.5°C\n"));
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> got = payloads(sub, "orvex/kitchen/temperature");
        return !got.empty() && got.back() == "45.500";
    })) << read_file(sub);
    ASSERT_TRUE(daemon_send(d, "Temperature: 46.5°C\n")); // the second over it mails
    ASSERT_TRUE(wait_until([&] {
        return read_file(sub).find("orvex/kitchen/alert ") != std::string::npos;
    })) << read_file(sub);
    std::string text = read_file(sub);
    size_t reading = text.find("orvex/kitchen/temperature 46.500");
    ASSERT_NE(reading, std::string::npos) << text;
    EXPECT_LT(reading, text.find("orvex/kitchen/alert ")) << text;
}

TEST_F(Mqtt, AKilledGuardShowsOfflineThroughItsLastWill) {
    std::string sub = run_online();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGKILL));
    EXPECT_TRUE(seen(sub, "orvex/kitchen/availability offline")) << read_file(sub);
}

TEST_F(Mqtt, RefusedSettings) {
    struct {
        std::string module;
        std::string message;
    } cases[] = {
        {"mqtt {\n HOST = 127.0.0.1;\n PORT = abc;\n}\n",
         "orvex.conf: mqtt: PORT must be a port number from 1 to 65535, got 'abc'\n"},
        {"mqtt {\n HOST = 127.0.0.1;\n PORT = 0;\n}\n",
         "orvex.conf: mqtt: PORT must be a port number from 1 to 65535, got '0'\n"},
        {"mqtt {\n HOST = 127.0.0.1;\n PORT = 70000;\n}\n",
         "orvex.conf: mqtt: PORT must be a port number from 1 to 65535, got '70000'\n"},
        {"mqtt {\n HOST = \"\";\n}\n", "orvex.conf: mqtt: HOST must not be empty\n"},
        {"mqtt {\n HOST = h;\n HUSH_BUTTON = maybe;\n}\n",
         "orvex.conf: mqtt: HUSH_BUTTON must be yes or no, got 'maybe'\n"},
        {"mqtt {\n PORT = 1883;\n}\n", "orvex.conf: mqtt: HOST is missing\n"},
        {"mqtt {\n HOST = h;\n CAFILE = /nonexistent/ca.crt;\n}\n",
         "orvex.conf: mqtt: CAFILE /nonexistent/ca.crt: No such file or directory\n"},
        {"mqtt {\n HOST = h;\n TOPIC = \"kitchen/#\";\n}\n",
         "orvex.conf: mqtt: TOPIC must be a topic without + or #, and without a / at its start, "
         "its end or twice in a row, got 'kitchen/#'\n"},
        {"mqtt {\n HOST = \"mqtt://192.0.2.10:1883\";\n}\n",
         "orvex.conf: mqtt: HOST is a host name or address, not a URL, got "
         "'mqtt://192.0.2.10:1883'\n"},
        {"mqtt {\n HOST = h;\n USERNAME = u;\n PASSWORD = secret;\n}\n",
         "orvex.conf: mqtt: PASSWORD stands in a file that group or others may read (mode 0644). "
         "Put the password in a file of its own that only its owner may read and name it in "
         "PASSWORD_FILE, or under systemd give it as the credential mqtt-password "
         "(LoadCredential=), or make orvex.conf readable by its owner only (chmod 600 "
         "orvex.conf)\n"},
        {"mqtt {\n HOST = h;\n PASSWORD = secret;\n}\n",
         "orvex.conf: mqtt: PASSWORD needs USERNAME\n"},
        {"mqtt {\n HOST = h;\n", "read module error: unterminated module \"mqtt\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        prepare(default_conf + c.module);
        expect_refused(c.message);
        EXPECT_EQ(daemon_file(d, "stderr").find("secret"), std::string::npos)
            << "the password is never shown";
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
    }
}

// Two guards on one broker, as two kitchens of one board: `d` and `other`.
class MqttKitchens : public Mqtt {
  protected:
    void TearDown() override {
        EXPECT_TRUE(daemon_finish(other, HasFailure()));
        Mqtt::TearDown();
    }
    // The first guard and the broker, then the other guard; each with its
    // orvex.conf. Both in one registry of guards, as on a board, unless
    // `registry` is false: as two boards, or a guard without /run/orvex.
    void start_both(const std::string &first, const std::string &second, bool registry = true) {
        prepare(first);
        if (registry) {
            ASSERT_EQ(mkdir((d.dir + "/guards").c_str(), 0700), 0);
        }
        start_broker();
        sub = subscribe();
        ASSERT_TRUE(daemon_start(d));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: connected to " + where() + "\n"))
            << diagnostics();
        other = daemon_prepare(second);
        ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (other.dir + "/bin/pigeon").c_str()), 0);
        if (registry) {
            ASSERT_EQ(symlink((d.dir + "/guards").c_str(), (other.dir + "/guards").c_str()), 0);
        }
        ASSERT_TRUE(daemon_start(other));
        ASSERT_TRUE(daemon_wait_ready(other)) << daemon_file(other, "stderr");
    }
    std::string where() const { return "127.0.0.1:" + std::to_string(broker.port); }
    DaemonTest other;
    std::string sub;
};

// TOPIC copied with the rest of orvex.conf: both guards have one client id,
// and the broker closes the older connection each time the other connects.
// The second says so at its start, naming the first's configuration; each
// names the other at the take-over, once.
TEST_F(MqttKitchens, TwoGuardsWithOneTopicEachSayTheTakeOverOnce) {
    start_both(conf(), conf());
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(daemon_file(other, "stderr")
                  .find("mqtt: the guard of " + d.dir +
                        "/orvex.conf publishes on the same broker and topic (orvex/kitchen): one "
                        "client id, so the broker takes the connection from one whenever the "
                        "other connects; give each guard its own TOPIC\n"),
              std::string::npos)
        << daemon_file(other, "stderr");
    std::string line = "mqtt: " + where() +
                       " closes this guard's connection: another client connects with its id "
                       "(orvex-";
    for (DaemonTest *g : {&d, &other}) {
        DaemonTest *rival = g == &d ? &other : &d;
        EXPECT_TRUE(wait_until(
            [&] {
                std::string said = daemon_file(*g, "stderr");
                size_t at = said.find(line);
                return at != std::string::npos &&
                       said.find("the guard of " + rival->dir +
                                     "/orvex.conf, which publishes on "
                                     "the same TOPIC; give each guard its own\n",
                                 at) != std::string::npos;
            },
            std::chrono::seconds(120)))
            << daemon_file(*g, "stderr") << read_file(broker.log);
    }
    EXPECT_NE(read_file(broker.log).find("already connected, closing old connection"),
              std::string::npos)
        << read_file(broker.log);
    for (DaemonTest *g : {&d, &other})
        EXPECT_EQ(occurrences(daemon_file(*g, "stderr"), line), 1u) << daemon_file(*g, "stderr");
    // The other gone, the clash is over at once, and status says so (its
    // `said` kept the take-over).
    EXPECT_TRUE(daemon_finish(other, HasFailure()));
    EXPECT_TRUE(wait_until(
        [&] {
            nlohmann::json s = nlohmann::json::parse(
                run_program({ORVEXCTL_BIN, "status", "--json", d.dir}).out, nullptr, false);
            return s.is_object() && s["mqtt"]["said"] == "connected to " + where();
        },
        std::chrono::seconds(90)))
        << daemon_file(d, "stderr");
}

// Two guards with one client id that no registry of guards links (two
// boards with the same host name and TOPIC, a guard without /run/orvex):
// the broker closes the older connection each time the other connects, at
// first within seconds. Each guard says that pattern once, as a likelihood
// naming what to check, and no word of the rounds after it.
TEST_F(MqttKitchens, TwoGuardsWithOneIdAndNoRegistrySayTheLikelyTakeOverOnce) {
    start_both(conf(), conf(), false);
    ASSERT_FALSE(HasFailure());
    const std::string likely = "mqtt: " + where() +
                               " closed this guard's connection within 5 s of accepting it, 3 "
                               "times in a row: most likely another client connects with its id "
                               "(orvex-";
    for (DaemonTest *g : {&d, &other})
        ASSERT_TRUE(wait_until([&] { return occurrences(daemon_file(*g, "stderr"), likely) > 0; },
                               std::chrono::seconds(60)))
            << daemon_file(*g, "stderr") << read_file(broker.log);
    // Two rounds of the take-over more, and no word of them.
    const std::string closing = "already connected, closing old connection";
    size_t rounds = occurrences(read_file(broker.log), closing);
    ASSERT_TRUE(
        wait_until([&] { return occurrences(read_file(broker.log), closing) >= rounds + 2; },
                   std::chrono::seconds(60)))
        << read_file(broker.log);
    for (DaemonTest *g : {&d, &other}) {
        std::string err = daemon_file(*g, "stderr");
        EXPECT_EQ(occurrences(err, likely), 1u) << err;
        EXPECT_EQ(err.rfind("mqtt: "), err.find(likely)) << "the last word of MQTT: " << err;
        EXPECT_EQ(err.find("the guard of "), std::string::npos) << "no registry names one: " << err;
        EXPECT_LE(occurrences(err, "mqtt: lost "), 2u) << err;
    }
}

// Two named kitchens without TOPIC: topics, client ids and entities of their
// own, and neither knocks the other off.
TEST_F(MqttKitchens, TwoNamedKitchensGetTopicsAndIdsOfTheirOwn) {
    std::string mqtt =
        "mqtt {\n    HOST = \"127.0.0.1\";\n    PORT = " + std::to_string(broker.port) + ";\n}\n";
    start_both(conf_with("NAME = north;") + mqtt, conf_with("NAME = south;") + mqtt);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(daemon_wait_for(other, "stderr", "mqtt: connected to " + where() + "\n"))
        << daemon_file(other, "stderr");
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 1 ppm\n"));
    ASSERT_TRUE(daemon_send(other, "CO Concentration: 2 ppm\n"));
    for (const char *line : {"orvex/north/availability online", "orvex/south/availability online",
                             "orvex/north/co 1.00", "orvex/south/co 2.00"})
        EXPECT_TRUE(seen(sub, line)) << line << "\n" << read_file(sub);
    ASSERT_TRUE(wait_until([&] { return occurrences(read_file(sub), "/config ") >= 12; }))
        << read_file(sub);
    std::set<std::string> nodes;
    std::string text = read_file(sub);
    for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string topic = text.substr(p, text.find(' ', p) - p);
        if (topic.rfind("homeassistant/", 0) == 0) {
            size_t node = topic.find('/', topic.find('/') + 1) + 1;
            nodes.insert(topic.substr(node, topic.find('/', node) - node));
        }
    }
    ASSERT_EQ(nodes.size(), 2u) << text;
    EXPECT_NE(nodes.begin()->find("_orvex_north"), std::string::npos) << *nodes.begin();
    EXPECT_NE(nodes.rbegin()->find("_orvex_south"), std::string::npos) << *nodes.rbegin();
    // Neither was closed for the other: each connected once and said nothing else.
    EXPECT_EQ(read_file(broker.log).find("already connected"), std::string::npos)
        << read_file(broker.log);
    for (DaemonTest *g : {&d, &other})
        EXPECT_EQ(daemon_file(*g, "stderr"), "mqtt: connected to " + where() + "\n");
}

} // namespace
