// The HTTP channels of the real daemon: the heartbeat and the push messages
// against recording HTTP servers of the test's own on loopback
// (http_server.py), with the stand-in pigeon recording the mails beside them.
#include "daemon_fixture.h"
#include "emulation.h"
#include "pigeon_calls.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using json = nlohmann::json;

const std::string alarm_subject = "厨房危险(火灾)报警!!!";
const std::string silence_subject = "厨房监测中断!!!";
const std::string restored_subject = "厨房监测恢复";

// A recording server in DIR (its port in DIR/port, its requests in
// DIR/requests.jsonl, its answer from DIR/mode).
struct HttpServer {
    std::string dir;
    pid_t pid = -1;
    int port = 0;
};

class Channels : public DaemonFixture {
  protected:
    // A HEARTBEAT is a secret: its configuration readable by its owner only.
    void prepare(const std::string &config) {
        DaemonFixture::prepare(config);
        ASSERT_EQ(chmod((d.dir + "/orvex.conf").c_str(), 0600), 0);
    }
    void run(const std::string &config) {
        prepare(config);
        ASSERT_TRUE(daemon_start(d));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    }
    void TearDown() override {
        EXPECT_TRUE(daemon_finish(other, HasFailure()));
        for (HttpServer &s : servers) {
            stop_process(s.pid);
            if (!HasFailure())
                remove_tree(s.dir);
        }
        DaemonFixture::TearDown();
    }
    // Starts a server answering `mode` ("200", "hang" ...) in a directory
    // of its own (kept, as the daemon's, when the test fails).
    HttpServer serve(const std::string &mode = "200") {
        HttpServer s;
        s.dir = make_temp_dir();
        set_mode(s, mode);
        s.pid = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/http_server.py", s.dir},
                             s.dir + "/log");
        EXPECT_TRUE(wait_until([&] { return file_exists(s.dir + "/port"); }))
            << read_file(s.dir + "/log");
        s.port = atoi(read_file(s.dir + "/port").c_str());
        servers.push_back(s);
        return servers.back();
    }
    static void set_mode(const HttpServer &s, const std::string &mode) {
        write_file(s.dir + "/mode.tmp", mode);
        rename((s.dir + "/mode.tmp").c_str(), (s.dir + "/mode").c_str());
    }
    static std::string url(const HttpServer &s, const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(s.port) + path;
    }
    static std::vector<json> requests(const HttpServer &s) {
        std::vector<json> all;
        std::istringstream lines(read_file(s.dir + "/requests.jsonl"));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && line.back() == '}')
                all.push_back(json::parse(line));
        return all;
    }
    static size_t count(const std::vector<json> &rs, const std::string &path) {
        size_t n = 0;
        for (const json &r : rs)
            n += r["path"] == path;
        return n;
    }
    static std::string header(const json &request, const std::string &name) {
        for (const json &h : request["headers"])
            if (h[0] == name)
                return h[1];
        return "";
    }
    Ran status() { return run_program({ORVEXCTL_BIN, "status", d.dir}); }

    std::vector<HttpServer> servers;
    DaemonTest other; // a second guard of the same board, for the tests that need one
};

// Two kitchens of one board with one heartbeat check (a copied orvex.conf,
// a credential every instance shares): the second says so at its start,
// naming the first's configuration; a killed guard's entry counts for
// nothing.
TEST_F(Channels, TwoGuardsOfABoardWithOneCheckSayIt) {
    const std::string shared = conf_with("HEARTBEAT = \"http://127.0.0.1:9/ping/shared\";");
    prepare(shared);
    ASSERT_EQ(mkdir((d.dir + "/guards").c_str(), 0700), 0);
    ASSERT_TRUE(daemon_start(d));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    other = daemon_prepare(shared);
    ASSERT_EQ(chmod((other.dir + "/orvex.conf").c_str(), 0600), 0);
    ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (other.dir + "/bin/pigeon").c_str()), 0);
    ASSERT_EQ(symlink((d.dir + "/guards").c_str(), (other.dir + "/guards").c_str()), 0);
    ASSERT_TRUE(daemon_start(other));
    EXPECT_TRUE(daemon_wait_ready(other)) << daemon_file(other, "stderr");
    const std::string said = "heartbeat: the guard of " + d.dir +
                             "/orvex.conf pings the same check: a kitchen that goes blind stays "
                             "green at the watcher while the other pings; give each kitchen a "
                             "check of its own\n";
    EXPECT_EQ(occurrences(daemon_file(other, "stderr"), said), 1u) << daemon_file(other, "stderr");
    EXPECT_EQ(daemon_file(d, "stderr").find("pings the same check"), std::string::npos)
        << "the first knew of no other";
    // The first killed: its entry stays, unlocked, and the other's restart
    // finds no guard there.
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(d).count == 0; })) << diagnostics();
    ASSERT_TRUE(daemon_signal(other, daemon_processes(other).monitor, SIGTERM));
    ASSERT_TRUE(wait_until([&] { return daemon_processes(other).count == 0; }));
    ASSERT_TRUE(daemon_restart(other));
    EXPECT_TRUE(daemon_wait_ready(other)) << daemon_file(other, "stderr");
    EXPECT_EQ(occurrences(daemon_file(other, "stderr"), said), 1u) << daemon_file(other, "stderr");
}

// The heartbeat pings at its period while the guard sees; the link lost,
// it sends one /fail and no ping; the link back, the pings resume at once.
TEST_F(Channels, TheHeartbeatPingsWhileTheGuardSeesAndFailsOnceWhenItIsBlind) {
    HttpServer hc = serve();
    run(conf_with("HEARTBEAT = \"" + url(hc, "/ping/k1") + "\";\n    HEARTBEAT_SECONDS = 5;"));
    // A start is proof of life: one ping at once, the next a period later.
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/ping/k1") >= 2; })) << diagnostics();
    for (const json &r : requests(hc))
        EXPECT_EQ(r["method"], "GET") << r.dump();

    daemon_unplug(d);
    ASSERT_EQ(unlink((d.dir + "/serial0").c_str()), 0); // the adapter is gone
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/ping/k1/fail") == 1; }))
        << diagnostics();
    size_t pings = count(requests(hc), "/ping/k1");
    // More than a period blind: no ping, and no second /fail.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(count(requests(hc), "/ping/k1"), pings) << "no ping while the guard is blind";
    EXPECT_EQ(count(requests(hc), "/ping/k1/fail"), 1u);

    daemon_plug(d);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "serial: serial0 back after ")) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/ping/k1") > pings; }))
        << diagnostics();
    EXPECT_EQ(count(requests(hc), "/ping/k1/fail"), 1u);
    EXPECT_NE(daemon_file(d, "stderr")
                  .find("heartbeat: 127.0.0.1:" + std::to_string(hc.port) + " answers\n"),
              std::string::npos)
        << diagnostics();
    Ran s = status();
    EXPECT_NE(s.out.find("heartbeat:   every 5 s to 127.0.0.1:" + std::to_string(hc.port) +
                         ": 127.0.0.1:" + std::to_string(hc.port) + " answers (since "),
              std::string::npos)
        << s.out;
}

// Every alert mail is also a push: its title the mail's subject, its text
// the mail's and the kitchen's name, its priority from what it says.
TEST_F(Channels, EveryAlertMailIsAlsoAPushWithItsPriority) {
    HttpServer push;
    // The temperature's pair is its first trigger alone before the first
    // tick (before_tick); after it, the window mails too.
    for (int attempt = 1;; attempt++) {
        auto since = std::chrono::steady_clock::now();
        push = serve();
        run(conf_with("PUSH = \"" + url(push, "/kitchen-alerts") +
                      "\";\n    NAME = \"Küche\";\n    SILENCE = 5;"));
        // A danger storm: each report from the second on mails, and pushes at 5.
        ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\nKitchen danger\n"));
        // A temperature alert: every second reading over the threshold.
        ASSERT_TRUE(daemon_send(d, "Temperature: 45°C\nTemperature: 46°C\n"));
        ASSERT_TRUE(wait_for_calls(3)) << diagnostics();
        if (before_tick(since))
            break;
        ASSERT_LT(attempt, run_attempts) << "no run fitted in the first window";
        ASSERT_TRUE(daemon_finish(d, false));
    }
    // The silence, then the return.
    ASSERT_TRUE(wait_until([&] {
        for (const auto &c : calls())
            if (c.size() == 6 && c[3] == silence_subject + " [Küche]")
                return true;
        return false;
    })) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "CO Concentration: 1 ppm\n"));
    ASSERT_TRUE(wait_until([&] {
        for (const auto &c : calls())
            if (c.size() == 6 && c[3] == restored_subject + " [Küche]")
                return true;
        return false;
    })) << diagnostics();

    Calls mails = calls();
    ASSERT_TRUE(wait_until([&] { return requests(push).size() >= mails.size(); })) << diagnostics();
    std::vector<json> pushed = requests(push);
    ASSERT_EQ(pushed.size(), mails.size()) << "one push per mail";
    // Each mail's push, matched by content: two mail commands started in one
    // turn may record their calls in either order.
    int dangers = 0, thresholds = 0;
    for (const auto &mail : mails) {
        ASSERT_EQ(mail.size(), 6u);
        const std::string &subject = mail[3], &text = mail[5];
        SCOPED_TRACE(subject + ": " + text);
        auto p = std::find_if(pushed.begin(), pushed.end(), [&](const json &r) {
            return r["title"] == subject && r["body"] == text + "\nKüche";
        });
        ASSERT_NE(p, pushed.end()) << "the subject as the mail has it, kitchen and all";
        EXPECT_EQ((*p)["method"], "POST");
        EXPECT_EQ((*p)["path"], "/kitchen-alerts");
        std::string priority = subject == alarm_subject + " [Küche]"
                                   ? (text.find("Kitchen danger") == 0 ? "5" : "4")
                               : subject == silence_subject + " [Küche]" ? "4"
                                                                         : "3";
        EXPECT_EQ(header(*p, "Priority"), priority);
        dangers += priority == "5";
        thresholds += subject == alarm_subject + " [Küche]" && priority == "4";
        pushed.erase(p);
    }
    EXPECT_EQ(dangers, 2) << "the second and third danger report";
    EXPECT_EQ(thresholds, 1) << "the temperature alert";
}

// A heartbeat server that hangs and a push server that refuses hold no
// report back: the log has each line, the mail goes out, and the guard
// says what became of its channels, on standard error and in its status.
TEST_F(Channels, AServerThatHangsOrRefusesNeverHoldsAReportBack) {
    HttpServer hc = serve("hang");
    int holder = -1;
    int refusing = refusing_port(holder);
    ASSERT_GT(refusing, 0) << strerror(errno);
    run(conf_with("HEARTBEAT = \"" + url(hc, "/ping") + "\";\n    HEARTBEAT_SECONDS = 5;\n" +
                  "    PUSH = \"http://127.0.0.1:" + std::to_string(refusing) + "/alerts\";"));
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/ping") >= 1; })) << diagnostics();
    expect_log("Kitchen danger\nKitchen danger\nCO Concentration: 1 ppm\n",
               "Kitchen danger (fire) alarm detects CH4!!!\n"
               "Kitchen danger (fire) alarm detects CH4!!!\n"
               "pigeon -r \"cook@example.org\" -s \"" +
                   alarm_subject +
                   "\" -t \"Kitchen danger\"\n"
                   "CO Concentration: 1.00 ppm\n");
    EXPECT_TRUE(wait_for_calls(1)) << diagnostics();
    std::string where = "127.0.0.1:" + std::to_string(refusing);
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "push: cannot reach " + where + ": "))
        << diagnostics();
    // The ping that hangs ends at the client's time-out (10 s), and is said.
    ASSERT_TRUE(daemon_wait_for(d, "stderr", "heartbeat: cannot reach 127.0.0.1:"))
        << diagnostics();
    expect_log("CO Concentration: 2 ppm\n",
               daemon_file(d, "orvex.log") + "CO Concentration: 2.00 ppm\n");
    Ran s = status();
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("push:        to " + where + ": cannot reach " + where), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find(", 1 waiting\n"), std::string::npos) << "the push waits for its retry\n"
                                                              << s.out;
    EXPECT_NE(s.out.find("heartbeat:   every 5 s to 127.0.0.1:" + std::to_string(hc.port)),
              std::string::npos)
        << s.out;
    Ran j = run_program({ORVEXCTL_BIN, "status", "--json", d.dir});
    json answer = json::parse(j.out);
    EXPECT_EQ(answer["push"]["host"], where);
    EXPECT_EQ(answer["heartbeat"]["seconds"], 5);
    EXPECT_EQ(answer["push"]["waiting"], 1);
    close(holder);
}

// A mail command gets no descriptor of the HTTP client: not its sockets
// (a push under way, held open by a server that does not answer), not
// its wake-up descriptor.
TEST_F(Channels, AMailCommandHoldsNoDescriptorOfTheClient) {
    HttpServer push = serve("hang");
    HttpServer hc = serve();
    prepare(conf_with("HEARTBEAT = \"" + url(hc, "/ping") + "\";\n    PUSH = \"" +
                      url(push, "/alerts") + "\";"));
    Start how;
    how.env = {{"PIGEON_HANG", "1"}, {"PIGEON_FDS", "fds"}};
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/ping") >= 1; })) << diagnostics();
    // The first mail's push hangs with its socket open as the second mail starts.
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_until([&] { return requests(push).size() >= 1; })) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\n"));
    ASSERT_TRUE(wait_until([&] { return occurrences(daemon_file(d, "fds"), "\n") >= 2; }))
        << diagnostics();
    EXPECT_EQ(daemon_file(d, "fds"), "0 1 2 3=pipe \n0 1 2 3=pipe \n")
        << "only the standard three and its report pipe";
}

// A secret found where others may read it (the shipped orvex.conf is
// 0644, and an earlier README put HEARTBEAT there) never stops the guard:
// the kitchen is watched, that channel is off and unused, the start says so
// as an error naming the credential (under systemd nothing else reaches the
// unit's user), never the URL, and orvexctl status shows it off, exit 2.
TEST_F(Channels, ASecretWhereOthersMayReadItTurnsItsChannelOffNeverTheGuard) {
    HttpServer hc = serve();
    std::string host = "127.0.0.1:" + std::to_string(hc.port);
    DaemonFixture::prepare(conf_with("HEARTBEAT = \"" + url(hc, "/ping/exposed") +
                                     "\";\n    PUSH = \"http://u:pw@" + host + "/alerts\";"));
    ASSERT_EQ(chmod((d.dir + "/orvex.conf").c_str(), 0644), 0);
    Start how = under_journal();
    how.env.push_back({"INVOCATION_ID", "0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, "<3>orvex.conf: HEARTBEAT stands in a file that group or others "
                               "may read (mode 0644): its URL is the check's secret"),
              1u)
        << err;
    EXPECT_NE(err.find("until the URL is given where only the guard reads it: as the credential "
                       "heartbeat-url, the URL on the first line of /etc/orvex/heartbeat-url"),
              std::string::npos)
        << err;
    EXPECT_EQ(occurrences(err, "<3>orvex.conf: PUSH holds a login (a user, a password or an auth "
                               "parameter) and stands in a file that group or others may read"),
              1u)
        << err;
    for (const char *secret : {"/ping/exposed", "u:pw", "HEARTBEAT_FILE", "PUSH_FILE",
                               "readable by its owner only", "without a token"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;

    Ran s = status();
    EXPECT_EQ(s.status, 2) << s.out;
    EXPECT_NE(s.out.find("orvex:       watching the kitchen, but its heartbeat and push are OFF"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("heartbeat:   OFF, to " + host +
                         ": HEARTBEAT stands in a file that group or others may read (mode "
                         "0644); give it as the credential heartbeat-url\n"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("push:        OFF, to " + host + ": PUSH holds a login"),
              std::string::npos)
        << s.out;
    // The kitchen is watched: a danger report mails as ever; the test alert
    // goes through the channels that are on, and nothing reaches the server.
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_until([&] { return pigeon_calls(d.dir + "/pigeon.calls").size() == 1; }))
        << diagnostics();
    // The test says each channel that is off, and fails for it: the owner
    // asked whether every channel works, and two do not.
    Ran t = run_program({ORVEXCTL_BIN, "test", d.dir});
    EXPECT_EQ(t.status, 1) << t.out << t.err;
    EXPECT_NE(t.out.find("push: OFF, not sent: PUSH holds a login"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("heartbeat: OFF, not sent: HEARTBEAT stands in a file that group or "
                         "others may read"),
              std::string::npos)
        << t.out;
    EXPECT_TRUE(requests(hc).empty()) << read_file(hc.dir + "/requests.jsonl");
}

// The channels are the bridge's: without it the guard watches and mails
// as ever, status says the bridge is not running, the test says each
// network channel not sent and fails for it; the alerts meanwhile wait in
// the guard, and a bridge that comes pushes them, in order.
TEST_F(Channels, WithoutItsBridgeTheGuardMailsAndSaysSo) {
    HttpServer push = serve();
    Start alone;
    alone.bridge = false;
    prepare(conf_with("PUSH = \"" + url(push, "/alerts") + "\";"));
    ASSERT_TRUE(daemon_start(d, alone));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_until([&] { return pigeon_calls(d.dir + "/pigeon.calls").size() == 1; }))
        << diagnostics();
    Ran s = status();
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("bridge:      not running\n"), std::string::npos) << s.out;
    Ran t = run_program({ORVEXCTL_BIN, "test", d.dir});
    EXPECT_EQ(t.status, 1) << t.out << t.err;
    EXPECT_NE(t.out.find("push: not sent: orvex-bridge is not running"), std::string::npos)
        << t.out;
    // The bridge comes (as after a kill -9): the danger's push goes, once.
    pid_t bridge =
        spawn_logged({BRIDGE_BIN, "--socket", d.dir + "/orvex.sock"}, d.dir + "/bridge.err");
    ASSERT_TRUE(wait_until([&] { return count(requests(push), "/alerts") >= 1; }))
        << read_file(d.dir + "/bridge.err");
    s = status();
    EXPECT_EQ(s.out.find("bridge:"), std::string::npos) << s.out;
    stop_process(bridge);
    std::vector<json> got = requests(push);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(header(got[0], "Priority"), "5") << got[0];
    EXPECT_EQ(got[0]["body"], "Kitchen danger") << got[0];
}

// A bad URL stops the start, naming its key and not the URL, whose path
// may be the secret.
TEST_F(Channels, ABadURLStopsTheStartWithoutRepeatingIt) {
    prepare(conf_with("PUSH = \"push.example.org/topic-secret\";"));
    expect_refused("orvex.conf: PUSH must be a URL starting with http:// or https://\n");
    EXPECT_EQ(daemon_file(d, "stderr").find("topic-secret"), std::string::npos);
}

// The guard keeps to the kitchen: with MQTT, HEARTBEAT and PUSH configured
// it is one thread and maps neither libcurl, libmosquitto nor OpenSSL, nor
// does its binary link them; its bridge does the network (here: pings the
// watcher, so it runs and has its channels).
TEST_F(Channels, WithEveryChannelTheGuardIsOneThreadAndMapsNoNetworkLibrary) {
    HttpServer hc = serve();
    run(conf_with("HEARTBEAT = \"" + url(hc, "/ping") +
                  "\";\n    HEARTBEAT_SECONDS = 5;\n    PUSH = \"" + url(hc, "/alerts") + "\";") +
        "mqtt {\n    HOST = \"127.0.0.1\";\n    PORT = " + std::to_string(free_port()) + ";\n}\n");
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/ping") > 0; })) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_until([&] { return count(requests(hc), "/alerts") > 0; })) << diagnostics();
    Procs p = daemon_processes(d);
    ASSERT_GT(p.timer, 0) << diagnostics();
    for (pid_t pid : {p.monitor, p.timer}) {
        std::string proc = "/proc/" + std::to_string(pid);
        DIR *tasks = opendir((proc + "/task").c_str());
        ASSERT_NE(tasks, nullptr);
        int threads = 0;
        while (struct dirent *e = readdir(tasks))
            threads += e->d_name[0] != '.';
        closedir(tasks);
        // qemu-user runs a thread of its own in each process it emulates.
        EXPECT_EQ(threads, under_emulation() ? 2 : 1) << proc;
        std::string maps = read_file(proc + "/maps");
        ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
        for (const char *lib : {"/libcurl", "/libmosquitto", "/libssl", "/libcrypto"})
            EXPECT_EQ(maps.find(lib), std::string::npos) << proc << " maps " << lib;
    }
    Ran elf = run_program({which("readelf"), "-d", ORVEX_E2E_BIN});
    ASSERT_EQ(elf.status, 0) << elf.err;
    ASSERT_NE(elf.out.find("(NEEDED)"), std::string::npos) << elf.out;
    for (const char *lib : {"libcurl", "libmosquitto", "libssl", "libcrypto"})
        EXPECT_EQ(elf.out.find(lib), std::string::npos) << elf.out;
}

} // namespace
