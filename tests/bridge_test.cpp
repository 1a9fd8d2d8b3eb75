// orvex-bridge against the real guard: a bridge killed during a fire misses
// nothing of it, and a guard that hangs is pinged no more.
#include "bridge/bridge.h"
#include "mqtt_fixture.h"
#include "pigeon_calls.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <thread>

namespace {

class Bridge : public Mqtt {
  protected:
    void TearDown() override {
        stop_process(bridge);
        stop_process(server);
        if (!http_dir.empty() && !HasFailure())
            remove_tree(http_dir);
        Mqtt::TearDown();
    }
    // The bridge that runs beside the guard (the harness starts it).
    pid_t running_bridge() {
        pid_t found = -1;
        wait_until([&] {
            for (pid_t p : processes_in(d.dir))
                if (read_file("/proc/" + std::to_string(p) + "/comm") == "orvex-bridge\n")
                    found = p;
            return found > 0;
        });
        return found;
    }
    // A recording HTTP server (http_server.py) in the test's directory.
    int serve() {
        http_dir = make_temp_dir();
        const std::string &dir = http_dir;
        write_file(dir + "/mode", "200");
        server = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/http_server.py", dir},
                              dir + "/log");
        EXPECT_TRUE(wait_until([&] { return file_exists(dir + "/port"); }));
        return atoi(read_file(dir + "/port").c_str());
    }
    size_t requests_to(const std::string &path) {
        std::istringstream lines(read_file(http_dir + "/requests.jsonl"));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
            n += r.is_object() && r.value("path", "") == path;
        }
        return n;
    }
    pid_t bridge = -1; // one the test started
    pid_t server = -1;
    std::string http_dir;
};

// The bridge killed with kill -9 during a fire: the guard's log and mails
// go on as without it, and the alerts it missed are published once it is
// back, each once, in order.
TEST_F(Bridge, AKilledBridgeMissesNothingOfAFire) {
    std::string sub = run_online();
    ASSERT_FALSE(HasFailure());
    pid_t killed = running_bridge();
    ASSERT_GT(killed, 0) << diagnostics();
    ASSERT_TRUE(daemon_signal(d, killed, SIGKILL));
    ASSERT_TRUE(wait_until([&] {
        return kill(killed, 0) != 0 ||
               read_file("/proc/" + std::to_string(killed) + "/stat").find(" Z ") !=
                   std::string::npos;
    }));
    // The fire: a danger storm and the CO alarm, while no bridge is there.
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\nKitchen danger\n"
                               "CO Concentration: 60 ppm\nCO Concentration: 61 ppm\n"));
    ASSERT_TRUE(wait_until([&] { return pigeon_calls(d.dir + "/pigeon.calls").size() == 3; }))
        << diagnostics();
    std::string log = daemon_file(d, "orvex.log");
    EXPECT_NE(log.find("CO Concentration: 61.00 ppm"), std::string::npos) << log;
    EXPECT_TRUE(payloads(sub, "orvex/kitchen/alert").empty()) << "no bridge, no alert yet";
    // Back, as systemd starts it again.
    bridge = spawn_logged({BRIDGE_BIN, "--socket", d.dir + "/orvex.sock"}, d.dir + "/bridge.err");
    ASSERT_TRUE(wait_until([&] { return payloads(sub, "orvex/kitchen/alert").size() >= 3; }))
        << read_file(sub) << read_file(d.dir + "/bridge.err");
    std::vector<std::string> alerts = payloads(sub, "orvex/kitchen/alert");
    ASSERT_EQ(alerts.size(), 3u) << read_file(sub);
    std::vector<std::string> texts;
    for (const std::string &a : alerts)
        texts.push_back(nlohmann::json::parse(a).value("text", ""));
    EXPECT_EQ(texts, (std::vector<std::string>{"Kitchen danger", "Kitchen danger",
                                               "CO Concentration: 61 ppm"}));
}

// A guard that hangs (SIGSTOP) sends no tick: no ping within a period and
// a half of it (the bridge stops within 3 s), and the pings come again
// once it runs.
TEST_F(Bridge, AStoppedGuardIsPingedNoMore) {
    int port = serve();
    prepare(default_conf.substr(0, default_conf.rfind('}')) +
            "    HEARTBEAT = \"http://127.0.0.1:" + std::to_string(port) +
            "/check\";\n    HEARTBEAT_SECONDS = 5;\n}\n");
    ASSERT_EQ(chmod((d.dir + "/orvex.conf").c_str(), 0600), 0);
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return requests_to("/check") >= 1; })) << diagnostics();
    pid_t monitor = daemon_processes(d).monitor;
    ASSERT_TRUE(daemon_signal(d, monitor, SIGSTOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(bridge_tick_fresh_ms));
    size_t before = requests_to("/check");
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    EXPECT_EQ(requests_to("/check"), before) << "no ping for a stopped guard";
    EXPECT_EQ(requests_to("/check/fail"), 0u) << "a hang is no blindness it could tell";
    ASSERT_TRUE(daemon_signal(d, monitor, SIGCONT));
    EXPECT_TRUE(wait_until([&] { return requests_to("/check") > before; })) << diagnostics();
}

} // namespace
