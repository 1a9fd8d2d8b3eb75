// The faults a home network has, against a real Mosquitto or a listener that
// is no broker: each is said once, the guard reconnects within its back-off,
// and readings flow again.
#include "mqtt/mqtt.h"
#include "mqtt_fixture.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

class MqttFaults : public Mqtt {
  protected:
    std::string where() const { return "127.0.0.1:" + std::to_string(broker.port); }
    // orvex.conf for the prepared directory, readable by its owner only.
    void write_conf(const std::string &text) {
        write_file(d.dir + "/orvex.conf", text);
        chmod((d.dir + "/orvex.conf").c_str(), 0600);
        d.channels = true; // its bridge beside it
    }
    // The guard, started against a broker that may not be there yet.
    void start_guard(const std::string &extra = "", const Start &how = Start()) {
        if (d.dir.empty())
            prepare();
        write_conf(conf(extra));
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    }
    // Readings reach a subscriber again: the guard is connected and publishing.
    void expect_readings_flow(const std::vector<std::string> &tls = {}) {
        std::string sub = subscribe(tls);
        ASSERT_TRUE(wait_until([&] {
            if (!daemon_send(d, "CO Concentration: 3 ppm\n"))
                return false;
            return wait_until(
                [&] { return read_file(sub).find("orvex/kitchen/co 3.00\n") != std::string::npos; },
                std::chrono::milliseconds(300));
        })) << diagnostics();
    }
    size_t said(const std::string &line) const {
        return occurrences(daemon_file(d, "stderr"), "mqtt: " + line + "\n");
    }
    // Runs a command of the test's; true when it succeeded.
    static bool run(const std::string &command) { return system(command.c_str()) == 0; }
    // A certificate authority `name` in the test's directory.
    bool make_ca(const std::string &name) const {
        return run("cd " + d.dir +
                   " && openssl req -x509 -newkey ec -pkeyopt "
                   "ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   name + ".key -out " + name + ".pem -days 2 -subj /CN=orvex-test-" + name +
                   " 2>/dev/null");
    }
    // A certificate for 127.0.0.1 that `ca` signed, as server.pem and server.key.
    bool make_server_cert(const std::string &ca) const {
        write_file(d.dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        return run("cd " + d.dir +
                   " && openssl req -newkey ec -pkeyopt "
                   "ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
                   "-subj /CN=127.0.0.1 2>/dev/null && openssl x509 -req -in server.csr -CA " +
                   ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -out server.pem -days 2 "
                   "-extfile ext.cnf 2>/dev/null");
    }
    pid_t fake = -1, resolver = -1;
    void TearDown() override {
        stop_process(fake);
        stop_process(resolver);
        Mqtt::TearDown();
    }
    std::string dns_log() const { return d.dir + "/dns.log"; }
    // A nameserver of the test's own (fake_dns.py, `mode`) on a loopback
    // address of its own, and the start that makes it the daemon's only one:
    // a resolv.conf bound over /etc/resolv.conf in the daemon's private mount
    // namespace. Unanswered, a lookup there waits 150 s (30 s, 5 tries).
    Start with_resolver(const std::string &mode) {
        std::random_device random;
        std::string address;
        for (int tries = 0; tries < 20 && resolver < 0; tries++) {
            address = "127." + std::to_string(1 + random() % 250) + "." +
                      std::to_string(random() % 256) + "." + std::to_string(1 + random() % 250);
            unlink(dns_log().c_str());
            pid_t p = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/fake_dns.py",
                                    address, mode, dns_log()},
                                   d.dir + "/dns.out");
            int status;
            bool ended = false;
            wait_until([&] {
                ended = ended || waitpid(p, &status, WNOHANG) == p;
                return ended || read_file(dns_log()).find("ready\n") != std::string::npos;
            });
            if (ended)
                continue; // the address is taken
            resolver = p;
        }
        EXPECT_GT(resolver, 0) << read_file(d.dir + "/dns.out");
        write_file(d.dir + "/resolv.conf",
                   "nameserver " + address + "\noptions timeout:30 attempts:5\n");
        Start how;
        how.wrapper = {"/bin/sh", "-c",
                       which("mount") + " --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                       d.dir + "/resolv.conf"};
        return how;
    }
    // `seconds`: how long a flaky broker keeps a connection it accepted.
    void start_fake(const std::string &mode, double seconds = 0.5) {
        if (d.dir.empty())
            prepare();
        fake = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/fake_broker.py",
                             std::to_string(broker.port), mode, d.dir + "/accepts",
                             std::to_string(seconds)},
                            d.dir + "/fake.log");
        ASSERT_TRUE(wait_until([&] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(broker.port));
            bool up = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
            close(s);
            return up;
        })) << read_file(d.dir + "/fake.log");
        // The probe above was a connection too.
        ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/accepts"); }));
        unlink((d.dir + "/accepts").c_str());
    }
};

// The broker on the same board comes up after the guard.
TEST_F(MqttFaults, ABrokerThatIsNotUpYetIsTriedAgainUntilItIs) {
    start_guard();
    std::string refused = "cannot connect to " + where() + ": Connection refused";
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: " + refused + "\n")) << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // a few tries: said once
    EXPECT_EQ(said(refused), 1u);
    start_broker();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: connected to " + where() + "\n"))
        << diagnostics();
    expect_readings_flow();
}

// The tries come after 1 s, doubling: 1, 2, 4, 8 s between them.
// A link that drops now and then, up a while between losses, is no
// take-over: without another guard of the board on this topic, each loss
// is said, once per loss.
TEST_F(MqttFaults, AFlakyLinkIsSaidAsLossesNeverAsATakeOver) {
    start_fake("flaky", mqtt_closed_soon_seconds + 1);
    start_guard();
    std::string lost = "lost " + where() + ": The connection was lost.";
    ASSERT_TRUE(wait_until([&] { return said(lost) >= 3; }, std::chrono::seconds(90)))
        << diagnostics();
    EXPECT_GE(said("connected to " + where()), 3u) << diagnostics();
    EXPECT_EQ(daemon_file(d, "stderr").find("another client"), std::string::npos) << diagnostics();
}

// A broker that closes each connection within seconds of accepting it, as
// it does when another client connects with this guard's id, and no
// registry names a guard that does: said once, as a likelihood naming what
// to check; the rounds after it are not said.
TEST_F(MqttFaults, ClosesSoonAfterAcceptanceAreSaidOnceAsALikelyTakeOver) {
    start_fake("flaky", 0.3);
    start_guard();
    const std::string likely =
        "mqtt: " + where() + " closed this guard's connection within 5 s of accepting it, 3 " +
        "times in a row: most likely another client connects with its id (orvex-";
    ASSERT_TRUE(wait_until([&] { return occurrences(daemon_file(d, "stderr"), likely) > 0; },
                           std::chrono::seconds(60)))
        << diagnostics();
    EXPECT_NE(daemon_file(d, "stderr")
                  .find("), a guard on another board with the same host name and TOPIC, or one "
                        "that keeps no registry of guards here; check the host name and TOPIC of "
                        "the other guards. Not said again while it lasts\n"),
              std::string::npos)
        << diagnostics();
    // Two more rounds, and not a word of them.
    size_t accepts = occurrences(read_file(d.dir + "/accepts"), "\n");
    ASSERT_TRUE(
        wait_until([&] { return occurrences(read_file(d.dir + "/accepts"), "\n") >= accepts + 2; },
                   std::chrono::seconds(60)))
        << diagnostics();
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, "mqtt: lost " + where()), 2u) << err;
    EXPECT_EQ(occurrences(err, "mqtt: connected to " + where()), 3u) << err;
    EXPECT_EQ(occurrences(err, likely), 1u) << err;
    EXPECT_EQ(err.rfind("mqtt: "), err.find(likely)) << "the last word of MQTT: " << err;
}

TEST_F(MqttFaults, TriesBackOffFromOneSecondDoubling) {
    start_fake("close");
    start_guard();
    auto descriptors = [&] {
        return list_dir("/proc/" + std::to_string(daemon_processes(d).monitor) + "/fd").size();
    };
    ASSERT_TRUE(wait_until([&] { return file_exists(d.dir + "/accepts"); })) << diagnostics();
    size_t after_first = descriptors();
    // 15 s of back-off at the least; the rest is room for a loaded machine.
    ASSERT_TRUE(wait_until([&] { return occurrences(read_file(d.dir + "/accepts"), "\n") >= 5; },
                           std::chrono::seconds(90)))
        << diagnostics();
    std::istringstream in(read_file(d.dir + "/accepts"));
    std::vector<double> at;
    for (double t; in >> t;)
        at.push_back(t);
    for (size_t i = 1; i < 5; i++) {
        double gap = at[i] - at[i - 1], nominal = double(1 << (i - 1));
        EXPECT_GE(gap, nominal - 0.1) << "try " << i;
        EXPECT_LT(gap, nominal + 1.5) << "try " << i;
    }
    EXPECT_EQ(said("lost " + where() + ": The connection was lost."), 0u)
        << "no CONNACK: it never was connected";
    // A try may be under way when the descriptors are counted: between
    // two, a guard that closes every try's socket is back to the first count.
    EXPECT_TRUE(wait_until([&] { return descriptors() <= after_first; }))
        << "every try closes its socket: " << descriptors() << " open, " << after_first
        << " after the first";
}

// A certificate that does not verify, then the broker gets the right one.
TEST_F(MqttFaults, ACertificateThatDoesNotVerifyIsSaidAndTheRightOneIsTakenLater) {
    prepare();
    ASSERT_TRUE(make_ca("trusted") && make_ca("other") && make_server_cert("other"));
    broker.extra = "cafile " + d.dir + "/other.pem\ncertfile " + d.dir + "/server.pem\nkeyfile " +
                   d.dir + "/server.key\nallow_anonymous true\n";
    start_broker();
    write_conf(conf("    CAFILE = \"" + d.dir + "/trusted.pem\";\n"));
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: TLS: certificate verify failed\n"))
        << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // tries at 1 and 2 s more
    EXPECT_EQ(said("TLS: certificate verify failed"), 1u) << "said once";

    // The broker is given a certificate of the authority the guard trusts.
    broker_stop(broker);
    ASSERT_TRUE(make_server_cert("trusted"));
    start_broker();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: connected to " + where() + "\n"))
        << diagnostics();
    expect_readings_flow({"--cafile", d.dir + "/trusted.pem"});
}

// A broker that answers with a packet MQTT does not have.
TEST_F(MqttFaults, AMalformedPacketIsSaidAndTheRealBrokerIsTriedAfterIt) {
    start_fake("garbage");
    start_guard();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: lost " + where() + ": ")) << diagnostics();
    stop_process(fake);
    start_broker();
    ASSERT_TRUE(wait_until([&] {
        return occurrences(daemon_file(d, "stderr"), "mqtt: connected to " + where()) >= 2;
    })) << diagnostics();
    expect_readings_flow();
}

// A login the broker refuses, until the broker learns the password.
TEST_F(MqttFaults, ARefusedLoginIsSaidOnceAndRetriedUntilAccepted) {
    prepare();
    std::string passwords = d.dir + "/passwords";
    ASSERT_TRUE(run("mosquitto_passwd -c -b " + passwords + " kitchen right 2>/dev/null"));
    broker.extra = "allow_anonymous false\npassword_file " + passwords + "\n";
    start_broker();
    std::string secret_file = d.dir + "/mqtt-password";
    write_file(secret_file, "wrong\n");
    chmod(secret_file.c_str(), 0600);
    write_conf(conf("    USERNAME = kitchen;\n    PASSWORD_FILE = \"" + secret_file + "\";\n"));
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    const std::string refused = "the broker refused the login: not authorised";
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: " + refused + "\n")) << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(4)); // tries at 1 and 2 s more
    EXPECT_EQ(said(refused), 1u) << "said once";
    EXPECT_EQ(daemon_file(d, "stderr").find("wrong"), std::string::npos) << "no password shown";
    EXPECT_EQ(daemon_file(d, "stderr").find("broker away"), std::string::npos);

    // The broker learns the password the guard has.
    broker_stop(broker);
    ASSERT_TRUE(run("mosquitto_passwd -b " + passwords + " kitchen wrong 2>/dev/null"));
    start_broker();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: connected to " + where() + "\n"))
        << diagnostics();
}

// A name that does not resolve is said in the resolver's words.
TEST_F(MqttFaults, ANameThatDoesNotResolveIsSaidOnce) {
    prepare();
    Start how = with_resolver("nxdomain");
    write_conf(default_conf + "mqtt {\n    HOST = \"broker.invalid\";\n}\n");
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_wait_for(
        d, "stderr", "mqtt: cannot connect to broker.invalid:1883: Name or service not known\n"))
        << diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "mqtt: "), 1u) << diagnostics();
    expect_log("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
}

// The broker's name while the nameserver does not answer (the router not up
// yet at boot): only the network thread waits for the lookup; every report
// reaches the log and orvexctl status answers meanwhile.
TEST_F(MqttFaults, ANameserverThatNeverAnswersHoldsUpNoReport) {
    struct {
        const char *mode;
        std::string said; // what was said of the lookup before
    } cases[] = {
        {"silent", ""},
        {"first", "cannot connect to broker.test:1883: Name or service not known"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        prepare();
        Start how = with_resolver(c.mode);
        write_conf(default_conf + "mqtt {\n    HOST = \"broker.test\";\n}\n");
        ASSERT_TRUE(daemon_start(d, how));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
        // A lookup is under way that will not be answered.
        ASSERT_TRUE(wait_until([&] {
            return read_file(dns_log()).find(" silent\n") != std::string::npos;
        })) << read_file(dns_log());
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(daemon_send(d, "CO Concentration: " + std::to_string(i) + " ppm\n"));
            ASSERT_TRUE(daemon_wait_for(d, "orvex.log",
                                        "CO Concentration: " + std::to_string(i) + ".00 ppm\n"))
                << "reading " << i << diagnostics();
        }
        Ran status = run_program({ORVEXCTL_BIN, "status", "--json", d.dir});
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        nlohmann::json j = nlohmann::json::parse(status.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << status.out;
        EXPECT_EQ(j["mqtt"]["connected"], false);
        EXPECT_EQ(j["mqtt"]["broker"], "broker.test:1883");
        if (!c.said.empty()) {
            EXPECT_TRUE(daemon_wait_for(d, "stderr", "mqtt: " + c.said + "\n")) << diagnostics();
        }
        EXPECT_TRUE(daemon_finish(d, HasFailure()));
        stop_process(resolver);
    }
}

// A broker that answers pings but never reads: what waits for it stays
// bounded (libmosquitto's part too), the oldest events go first, each said
// once, and the log does not wait for any of it.
TEST_F(MqttFaults, ABrokerThatNeverReadsHoldsABoundedQueue) {
    start_fake("deaf");
    start_guard();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: connected to " + where() + "\n"))
        << diagnostics();
    // Danger reports and their alerts are QoS 1: the broker acknowledges none.
    std::string dangers;
    for (int i = 0; i < 1200; i++)
        dangers += "Kitchen danger\n";
    send_and_settle(dangers + "CO Concentration: 7 ppm\n", "CO Concentration: 7.00 ppm\n");
    ASSERT_TRUE(daemon_wait_for(
        d, "stderr",
        "mqtt: broker not reading, 1000 danger reports and alerts wait; dropping the oldest\n"))
        << diagnostics();
    // Said once nothing has gone for a while: a reading now and then until it is.
    const std::string holding = "mqtt: " + where() +
                                " takes nothing more, 100 messages unsent; the newest reading of "
                                "each topic and at most 1000 danger reports and alerts wait\n";
    ASSERT_TRUE(wait_until([&] {
        if (!daemon_send(d, "CO Concentration: 7 ppm\n"))
            return false;
        return wait_until(
            [&] { return daemon_file(d, "stderr").find(holding) != std::string::npos; },
            std::chrono::milliseconds(500));
    })) << diagnostics();
    Ran status = run_program({ORVEXCTL_BIN, "status", "--json", d.dir});
    ASSERT_EQ(status.status, 0) << status.out << status.err;
    nlohmann::json j = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << status.out;
    EXPECT_EQ(j["mqtt"]["connected"], true) << "it answers the pings";
    // libmosquitto's part full, the oldest events dropped, the newest CO reading.
    EXPECT_EQ(j["mqtt"]["waiting"], mqtt_unsent_max + mqtt_events_max + 1) << status.out;
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, holding), 1u) << err;
    EXPECT_EQ(occurrences(err, "dropping the oldest"), 1u) << err;
    // More of everything changes nothing of it.
    send_and_settle(dangers + "CO Concentration: 8 ppm\n", "CO Concentration: 8.00 ppm\n");
    EXPECT_EQ(daemon_file(d, "stderr"), err);
    EXPECT_EQ(nlohmann::json::parse(run_program({ORVEXCTL_BIN, "status", "--json", d.dir}).out,
                                    nullptr, false)["mqtt"]["waiting"],
              mqtt_unsent_max + mqtt_events_max + 1);
}

// A mail command holds no descriptor of the guard's: a killed guard's last
// will reaches the broker at once, whatever mail is still under way.
TEST_F(MqttFaults, AMailCommandHoldsNoDescriptorOfTheGuard) {
    start_broker();
    std::string sub = subscribe();
    Start how;
    how.env = {{"PIGEON_HANG", "1"}, {"PIGEON_FDS", "fds"}};
    start_guard("", how);
    ASSERT_TRUE(seen(sub, "orvex/kitchen/availability online")) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(daemon_wait_for(d, "fds", "\n")) << diagnostics();
    EXPECT_EQ(daemon_file(d, "fds"), "0 1 2 3=pipe \n")
        << "only the standard three and its report pipe";
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGKILL));
    // The poll's usual 30 s: on a loaded machine 10 s were too few, and
    // 30 s still tell the will at once from one after the keep-alive (90 s).
    EXPECT_TRUE(seen(sub, "orvex/kitchen/availability offline"))
        << "the will must not wait for the keep-alive (90 s)\n"
        << read_file(sub);
}

// Home Assistant restarted with a broker that forgot the retained
// configurations: its birth message brings them back. Nothing else does.
TEST_F(MqttFaults, HomeAssistantsBirthMessageBringsTheConfigurationsBack) {
    start_broker();
    start_guard();
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "mqtt: connected to " + where() + "\n"))
        << diagnostics();
    std::string pub = which("mosquitto_pub");
    ASSERT_FALSE(pub.empty());
    auto publish = [&](const std::string &topic, const std::string &payload, bool retain) {
        return run(pub + " -h 127.0.0.1 -p " + std::to_string(broker.port) + " -t '" + topic +
                   "' " + (retain ? "-r " : "") +
                   (payload.empty() ? std::string("-n") : "-m '" + payload + "'"));
    };
    // Forget every retained configuration, as a fresh broker would.
    std::string first = subscribe();
    ASSERT_TRUE(wait_until([&] { return occurrences(read_file(first), "/config ") == 6; }))
        << read_file(first);
    std::string text = read_file(first);
    for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string topic = text.substr(p, text.find(' ', p) - p);
        if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/config") == 0) {
            ASSERT_TRUE(publish(topic, "", true)) << topic;
        }
    }
    // What is not the birth message changes nothing.
    for (const std::string &payload : {std::string("offline"), std::string("onlineX"),
                                       std::string(5000, 'x'), std::string("ONLINE")})
        ASSERT_TRUE(publish("homeassistant/status", payload, false));
    ASSERT_TRUE(publish("homeassistant/other", "online", false));
    std::string quiet = subscribe();
    ASSERT_TRUE(seen(quiet, "orvex/kitchen/availability online"));
    expect_log("CO Concentration: 1 ppm\n", "CO Concentration: 1.00 ppm\n");
    EXPECT_EQ(occurrences(read_file(quiet), "/config "), 0u) << read_file(quiet);

    ASSERT_TRUE(publish("homeassistant/status", "online", false));
    ASSERT_TRUE(wait_until([&] { return occurrences(read_file(quiet), "/config ") == 6; }))
        << read_file(quiet);
    EXPECT_EQ(daemon_processes(d).count, 2);
}

} // namespace
