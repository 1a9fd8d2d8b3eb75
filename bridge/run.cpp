// run: the bridge's one poll() loop: the guard's stream, the turn's
// hand-over to the MQTT client, the heartbeat, the hush button, the acks.
#include "bridge/bridge.h"

#include "orvex/peers.h"
#include "say/say.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

struct Bridge {
    const BridgeOptions *o = nullptr;
    int fd = -1;
    std::string in;
    clock_type::time_point next_try;
    std::string said; // the guard's absence as said last ("" while connected)
    clock_type::time_point away_since = clock_type::now(); // while fd < 0
    // A bridge that starts with its guard waits for it quietly at first.
    clock_type::time_point began = clock_type::now();
    bool ever = false; // the guard was there once

    BridgeChannels ch;
    bool started = false; // the channels of `ch` run
    bool idle = false;    // no channel: the guard sends nothing more

    // The guard as its first line names it: its alerts' ids are its run's.
    std::string guard;
    long handled = 0; // the newest alert handed to the channels
    long acked = 0;   // the newest the guard was told of
    bool hello_silent = false, hello_hushed = false;

    bool tick_sees = false, have_tick = false;
    clock_type::time_point last_tick;
    Heartbeat heartbeat;

    std::string state_said; // the state told to the guard last
    // orvexctl test's HTTP requests while their verdicts are to come, and
    // what was told of each.
    long test_push = 0, test_heartbeat = 0;
    std::string push_told, heartbeat_told;
};

int ms_until(clock_type::time_point t, clock_type::time_point now) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
    return int(std::clamp<long long>(left.count(), 0, 86400000));
}

int soonest(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        if (fd >= 0)
            close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void away(Bridge &b, const std::string &why) {
    bool quiet =
        !b.ever && clock_type::now() - b.began < std::chrono::milliseconds(bridge_quiet_ms);
    if (why != b.said && !quiet) {
        say_warning("orvex-bridge: %s: %s; waiting for the guard", b.o->socket.c_str(),
                    why.c_str());
        b.said = why;
    }
    // Home Assistant shows the kitchen unavailable while no guard is there.
    if (b.fd >= 0 && mqtt_on())
        mqtt_available(false);
    if (b.fd >= 0)
        b.away_since = clock_type::now();
    if (b.fd >= 0)
        close(b.fd);
    b.fd = -1;
    b.in.clear();
    b.have_tick = false;
    // Quickly while the two start together: the guard's first alerts wait
    // for us in it, but the sooner they go the better.
    b.next_try = clock_type::now() + std::chrono::milliseconds(quiet ? 100 : bridge_retry_ms);
}

void guard_connect(Bridge &b) {
    int fd = connect_to(b.o->socket);
    if (fd < 0 || send(fd, "bridge\n", 7, MSG_NOSIGNAL) != 7) {
        std::string why = strerror(errno);
        if (fd >= 0)
            close(fd);
        away(b, why);
        return;
    }
    b.fd = fd;
    b.idle = false;
}

void say_word(Bridge &b, const std::string &word) {
    if (b.fd >= 0 &&
        send(b.fd, word.data(), word.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(word.size()))
        away(b, std::string("the guard does not take our word: ") + strerror(errno));
}

// A press of the hush button: a hush request as `orvexctl hush` makes, the
// guard's answer said (its bounds are the guard's).
void hush_request(const Bridge &b) {
    int fd = connect_to(b.o->socket);
    if (fd < 0) {
        say_warning("orvex-bridge: the hush button: %s: %s; not hushed", b.o->socket.c_str(),
                    strerror(errno));
        return;
    }
    struct timeval wait = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    if (send(fd, "hush\n", 5, MSG_NOSIGNAL) == 5) {
        shutdown(fd, SHUT_WR);
        char buf[1024];
        ssize_t n;
        while (answer.size() < 65536 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, size_t(n));
    }
    close(fd);
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    std::string said = j.is_object() && j.contains("said") && j["said"].is_string()
                           ? j["said"].get<std::string>()
                           : "no answer from the guard";
    if (j.is_object() && j.value("ok", false))
        say_info("orvex-bridge: the hush button: %s", said.c_str());
    else
        say_warning("orvex-bridge: the hush button: not hushed: %s", said.c_str());
}

std::string iso(time_t t) {
    if (t == 0)
        return "";
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
    return text;
}

nlohmann::json when(time_t t) { return t == 0 ? nlohmann::json(nullptr) : nlohmann::json(iso(t)); }

nlohmann::json http_channel(HttpChannel c, const std::string &url) {
    HttpState s = http_state(c);
    return {{"host", http_url_host(url)},
            {"said", s.said},
            {"since", when(s.since)},
            {"waiting", s.waiting}};
}

// The channels as they stand, told to the guard when they changed: what
// orvexctl status shows of them.
void tell_state(Bridge &b) {
    if (!b.started || b.fd < 0)
        return;
    nlohmann::json j = nlohmann::json::object();
    if (mqtt_on()) {
        MqttState m = mqtt_state();
        j["mqtt"] = {{"connected", m.connected},
                     {"broker", m.broker},
                     {"since", when(m.since)},
                     {"said", m.said},
                     {"waiting", m.waiting}};
    }
    if (!b.ch.heartbeat.url.empty()) {
        j["heartbeat"] = http_channel(HttpChannel::heartbeat, b.ch.heartbeat.url);
        j["heartbeat"]["seconds"] = b.ch.heartbeat.seconds;
    }
    if (!b.ch.push.url.empty())
        j["push"] = http_channel(HttpChannel::push, b.ch.push.url);
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text == b.state_said)
        return;
    b.state_said = text;
    say_word(b, "state " + text + "\n");
}

// An HTTP test request's verdict, told as it changes (the guard words it).
void tell_verdict(Bridge &b, const char *channel, long &id, std::string &told) {
    if (id == 0)
        return;
    HttpVerdict v = http_verdict(id);
    const char *state = v.state == HttpVerdict::sent     ? "sent"
                        : v.state == HttpVerdict::failed ? "failed"
                                                         : "waiting";
    nlohmann::json j = {{"channel", channel}, {"state", state}, {"reason", v.reason}};
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (v.state == HttpVerdict::sent || v.state == HttpVerdict::failed)
        id = 0;
    if (text == told ||
        (v.state != HttpVerdict::sent && v.state != HttpVerdict::failed && v.reason.empty()))
        return;
    told = text;
    say_word(b, "verdict " + text + "\n");
}

// orvexctl test: the test alert on each channel, its verdicts to the guard.
void take_test(Bridge &b) {
    if (mqtt_on()) {
        bool connected = mqtt_state().connected;
        nlohmann::json j = {{"channel", "mqtt"},
                            {"ok", connected},
                            {"said", connected
                                         ? "handed to the broker"
                                         : "not sent: no broker connected; kept until one is"}};
        say_word(b, "verdict " + j.dump() + "\n");
    }
    if (!b.ch.heartbeat.url.empty() && http_on()) {
        // What it would send now: its /fail while the guard is blind.
        const std::string &url = b.ch.heartbeat.url;
        b.test_heartbeat =
            http_send(heartbeat_request(b.tick_sees ? url : heartbeat_fail_url(url)));
        b.heartbeat_told.clear();
    }
}

[[noreturn]] void start_anew(const Bridge &b) {
    say_info("orvex-bridge: the guard's channels changed; starting anew");
    execv("/proc/self/exe", b.o->argv);
    say_errno("orvex-bridge: exec");
    _exit(1);
}

// The guard's channels: started the first time, an exec for a change.
bool take_channels(Bridge &b, const nlohmann::json &j) {
    BridgeChannels c;
    std::string problem = bridge_channels(j, c);
    if (!problem.empty()) {
        say_error("orvex-bridge: %s", problem.c_str());
        return false;
    }
    if (b.started) {
        if (c.text != b.ch.text)
            start_anew(b);
        return true;
    }
    if (!bridge_any(c)) {
        if (!b.idle)
            say_info("orvex-bridge: no channel configured (module mqtt, HEARTBEAT, PUSH): "
                     "idle until the guard starts again");
        b.ch = c;
        b.idle = true;
        say_word(b, "idle\n");
        return true;
    }
    // A take-over of the broker's connection is told from a flaky link by
    // whether another guard of the board publishes on it (peers.h).
    auto peers = j.find("peers");
    if (peers != j.end() && peers->is_object() && !peers->value("registry", "").empty()) {
        std::string registry = peers->value("registry", ""), own = peers->value("own", ""),
                    shared = peers->value("mqtt", "");
        c.mqtt.rival = [registry, own, shared] {
            return peers_sharing_mqtt(registry, own, shared);
        };
    }
    b.ch = c;
    if (!c.mqtt.host.empty() && !mqtt_start(c.mqtt))
        return false;
    if ((!c.heartbeat.url.empty() || !c.push.url.empty()) && !http_start())
        return false;
    b.heartbeat = heartbeat_start(c.heartbeat, clock_type::now());
    b.started = true;
    if (mqtt_on()) {
        mqtt_link(!b.hello_silent);
        mqtt_hush(b.hello_hushed);
    }
    return true;
}

void take_alert(Bridge &b, const nlohmann::json &e) {
    long id = e.value("id", 0L);
    if (id > 0 && id <= b.handled)
        return; // given again after the stream was lost: it went
    std::string subject = e.value("subject", ""), text = e.value("text", "");
    std::string word = e.value("push", "threshold");
    bool test = e.value("cause", "") == "test";
    if (mqtt_on())
        mqtt_alert(subject, text, test);
    if (!b.ch.push.url.empty() && http_on()) {
        // A phone shows the text without the subject's context: which
        // kitchen, when a board guards several.
        std::string body = b.ch.kitchen.empty() ? text : text + "\n" + b.ch.kitchen;
        long sent = http_send(push_request(b.ch.push, subject, body, bridge_push_kind(word)));
        if (test) {
            b.test_push = sent;
            b.push_told.clear();
        }
    }
    if (test)
        take_test(b);
    if (id > 0)
        b.handled = id;
}

// One line of the stream. Returns false when the bridge cannot go on.
bool take_line(Bridge &b, const std::string &line) {
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || !e.contains("kind") || !e["kind"].is_string())
        return true; // no line of ours: a newer guard's, passed over
    std::string kind = e["kind"];
    if (kind == "hello") {
        const nlohmann::json &s = e.value("status", nlohmann::json::object());
        std::string guard = s.contains("guard") ? s["guard"].dump() : "";
        if (guard != b.guard)
            b.handled = b.acked = 0; // another run of the guard: its own ids
        b.guard = guard;
        b.hello_silent = s.contains("node") && s["node"].value("silent", false);
        b.hello_hushed =
            s.contains("hush") && s["hush"].is_object() && s["hush"].value("on", false);
        if (b.started && mqtt_on()) {
            mqtt_link(!b.hello_silent);
            mqtt_hush(b.hello_hushed);
        }
        if (!b.said.empty())
            say_info("orvex-bridge: serving the guard on %s", b.o->socket.c_str());
        b.said.clear();
        b.ever = true;
        if (mqtt_on())
            mqtt_available(true);
        return true;
    }
    if (kind == "channels")
        return take_channels(b, e);
    if (!b.started)
        return true;
    if (kind == "reading") {
        if (mqtt_on())
            mqtt_reading(e.value("name", "").c_str(), e.value("value", ""));
    } else if (kind == "danger") {
        if (mqtt_on())
            mqtt_danger();
    } else if (kind == "alert" || kind == "notice") {
        take_alert(b, e);
    } else if (kind == "link") {
        std::string state = e.value("state", "");
        if (mqtt_on() && (state == "silent" || state == "back"))
            mqtt_link(state == "back");
    } else if (kind == "hush") {
        if (mqtt_on())
            mqtt_hush(e.value("state", "") == "on");
    } else if (kind == "tick") {
        b.tick_sees = e.value("sees", false);
        b.have_tick = true;
        b.last_tick = clock_type::now();
    }
    return true;
}

// Reads what the guard sent. Returns false when the bridge cannot go on.
bool take_stream(Bridge &b) {
    char buf[65536];
    ssize_t n = recv(b.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        away(b, n == 0 ? "the guard closed the stream" : strerror(errno));
        return true;
    }
    if (n < 0)
        return true;
    b.in.append(buf, size_t(n));
    size_t at = 0, nl;
    while ((nl = b.in.find('\n', at)) != std::string::npos) {
        if (!take_line(b, b.in.substr(at, nl - at)))
            return false;
        at = nl + 1;
        if (b.fd < 0)
            return true;
    }
    b.in.erase(0, at);
    return true;
}

} // namespace

int bridge_run(const BridgeOptions &o) {
    Bridge b;
    b.o = &o;
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    guard_connect(b);
    for (;;) {
        mqtt_hand_over();
        auto now = clock_type::now();
        // The heartbeat: only a fresh tick is a word of a guard that runs.
        bool fresh = b.started && b.fd >= 0 && b.have_tick &&
                     now - b.last_tick <= std::chrono::milliseconds(bridge_tick_fresh_ms);
        int wait = -1;
        if (fresh && !b.ch.heartbeat.url.empty()) {
            heartbeat_seeing(b.heartbeat, b.tick_sees, now);
            std::string url = heartbeat_due(b.heartbeat, now);
            if (!url.empty())
                http_send(heartbeat_request(url));
            wait = heartbeat_next_ms(b.heartbeat, now);
        }
        if (b.fd < 0) {
            if (now - b.away_since >= std::chrono::milliseconds(bridge_gone_ms)) {
                say_info("orvex-bridge: no guard on %s for %d s: ending until it starts again",
                         o.socket.c_str(), bridge_gone_ms / 1000);
                return 0;
            }
            wait = soonest(wait, ms_until(b.next_try, now));
        }
        // What the channels have taken (their queues keep it from here, as
        // bounded as ever) the guard need keep no longer.
        if (b.fd >= 0 && b.handled > b.acked) {
            say_word(b, "ack " + std::to_string(b.handled) + "\n");
            b.acked = b.handled;
        }
        if (b.started && b.fd >= 0) {
            tell_state(b);
            tell_verdict(b, "push", b.test_push, b.push_told);
            tell_verdict(b, "heartbeat", b.test_heartbeat, b.heartbeat_told);
            // The channels' state changes on their threads: looked at each
            // second, a test's verdicts ten times a second.
            wait = soonest(wait, b.test_push != 0 || b.test_heartbeat != 0 ? 100 : 1000);
        }
        if (mqtt_on() && b.ch.mqtt.hush_button) {
            if (mqtt_hush_presses() > 0)
                hush_request(b);
            wait = soonest(wait, 1000);
        }
        struct pollfd p[2] = {{signals, POLLIN, 0}, {b.fd, POLLIN, 0}};
        int ready = poll(p, 2, wait);
        if (ready < 0 && errno != EINTR) {
            say_errno("orvex-bridge: poll");
            return 1;
        }
        if (ready > 0 && (p[0].revents & POLLIN))
            return 0;
        if (b.fd < 0 && clock_type::now() >= b.next_try)
            guard_connect(b);
        else if (ready > 0 && b.fd >= 0 && p[1].revents != 0 && !take_stream(b))
            return 1;
    }
}
