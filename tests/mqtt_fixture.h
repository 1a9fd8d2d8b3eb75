// Test fixture for the real daemon against a real Mosquitto broker of the
// test's own, watched by mosquitto_sub.
#ifndef ORVEX_TESTS_MQTT_FIXTURE_H
#define ORVEX_TESTS_MQTT_FIXTURE_H

#include "daemon_fixture.h"

#include <unistd.h>

// Runs the daemon against a broker on a free loopback port and keeps what mosquitto_sub prints in
// files under the test's directory. SetUp picks the port and conf() writes it into the
// configuration, so both sides meet there. Delivery is asynchronous: seen() polls a subscriber's
// file, while payloads() reads it once as it stands.
class Mqtt : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // A skip in the base's SetUp returns only from that function, so it is checked again here.
        if (IsSkipped())
            return;
        if (which_in("/usr/sbin/mosquitto").empty() || which("mosquitto_sub").empty())
            GTEST_SKIP() << "needs mosquitto and mosquitto_sub";
        broker.port = free_port();
    }
    void TearDown() override {
        stop_broker_and_subscribers();
        DaemonFixture::TearDown();
    }
    void stop_broker_and_subscribers() {
        for (pid_t &p : subscribers)
            stop_process(p);
        // The next subscribe() numbers its file from sub0 again.
        subscribers.clear();
        broker_stop(broker);
    }
    static std::string which_in(const std::string &path) {
        return access(path.c_str(), X_OK) == 0 ? path : "";
    }
    std::string conf(const std::string &extra = "") const {
        // `extra` lands inside the mqtt block, so it must bring its own semicolons and newlines.
        return default_conf +
               "mqtt {\n    HOST = \"127.0.0.1\";\n    PORT = " + std::to_string(broker.port) +
               ";\n    TOPIC = \"orvex/kitchen\";\n" + extra + "}\n";
    }
    void start_broker() { ASSERT_TRUE(broker_start(broker, d.dir)) << read_file(broker.log); }
    // The broker, a subscriber and the guard, up and online; returns the
    // subscriber's file.
    std::string run_online() {
        prepare(conf());
        start_broker();
        std::string sub = subscribe();
        // ASSERT_ needs a void function; callers check HasFailure() instead before they go on.
        EXPECT_TRUE(daemon_start(d));
        EXPECT_TRUE(daemon_wait_ready(d)) << diagnostics();
        EXPECT_TRUE(seen(sub, "orvex/kitchen/availability online")) << read_file(sub);
        return sub;
    }
    // A subscriber to everything the guard publishes; returns its file.
    // `extra`: more options for mosquitto_sub (--cafile for a TLS broker).
    std::string subscribe(const std::vector<std::string> &extra = {}) {
        std::string file = d.dir + "/sub" + std::to_string(subscribers.size());
        // With -v each line is "topic payload", the form seen() and payloads() search for.
        std::vector<std::string> argv = {which("mosquitto_sub"),
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(broker.port),
                                         "-v",
                                         "-t",
                                         "orvex/#",
                                         "-t",
                                         "homeassistant/#"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        subscribers.push_back(spawn_logged(argv, file));
        return file;
    }
    bool seen(const std::string &file, const std::string &line) {
        // The newline keeps "co 2.5" from matching "co 2.50".
        return wait_until([&] { return read_file(file).find(line + "\n") != std::string::npos; });
    }
    // The payloads of `topic` in the subscriber's file.
    static std::vector<std::string> payloads(const std::string &file, const std::string &topic) {
        std::vector<std::string> out;
        std::string text = read_file(file);
        // An unfinished last line is left out. The space after the topic keeps co from matching
        // co2: in "orvex/kitchen/co 2.50" the topic has 16 characters and e is 21, so the payload
        // is 21 - 0 - 16 - 1 = 4 characters from 17.
        for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
            if (text.compare(p, topic.size() + 1, topic + " ") == 0)
                out.push_back(text.substr(p + topic.size() + 1, e - p - topic.size() - 1));
        return out;
    }
    Broker broker;
    std::vector<pid_t> subscribers;
};

#endif
