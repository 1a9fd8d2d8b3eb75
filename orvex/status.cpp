// status: the guard's state for orvexctl, on a Unix socket.
#include "orvex/status.h"

#include "orvex/channels.h"

#include "child/child.h"
#include "http/http.h"
#include "orvex/fate.h"
#include "orvex/guard.h"
#include "orvex/logfile.h"
#include "orvex/mail.h"
#include "orvex/rules.h"
#include "orvex/settings.h"
#include "orvex/watch.h"
#include "orvex/window.h"
#include "say/say.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const char status_socket[] = "orvex.sock";
const char test_unanswered[] = "not sent: no answer yet";

namespace {

// The last reading of each kind that came, as a number: it is formatted
// only when orvexctl asks, which is rare. Room for the daemon's kinds and a
// test's own; kept on every report, so no allocation.
struct Seen {
    const Kind *kind;
    float value;
    time_t at;
};
Seen readings[2 * kind_count];
size_t readings_seen = 0;
time_t danger_at = 0;
// Read once as the program starts, before any turn of the loop: what today's
// counts can cover at most.
time_t started = time(nullptr);

std::string iso(time_t t) { return t == 0 ? "" : local_time(t, "%Y-%m-%dT%H:%M:%S%z"); }

nlohmann::json when(time_t t) { return t == 0 ? nlohmann::json(nullptr) : nlohmann::json(iso(t)); }

// A reading's number; null for what JSON has none of (the log's "nan", "inf").
nlohmann::json number(const char *text) {
    double v = strtod(text, nullptr);
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// An HTTP channel as the bridge last said it (`said`: its object), or as
// nothing sent yet while no bridge has; the URL's host only, as every
// message names it (its path may be the secret).
nlohmann::json channel(const nlohmann::json &said, const std::string &url) {
    if (said.is_object())
        return said;
    return {{"host", channel_host(url)}, {"said", ""}, {"since", nullptr}, {"waiting", 0}};
}

nlohmann::json off_channel(const std::string &host, const std::string &why) {
    return {{"host", host}, {"said", ""}, {"since", nullptr}, {"waiting", 0}, {"off", why}};
}

// Where today's mail counts begin: midnight, or the guard's start when it
// started today (they are kept in memory only).
time_t counted_since(time_t now) {
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::max(started, mktime(&tm));
}

// An accept that fails for want of resources: the listener stays readable,
// so the slot rests.
bool accept_failed(int err) {
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED &&
           err != EPROTO;
}

} // namespace

int status_listen(const char *path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        say_warning("%s: %s; orvexctl status cannot ask this guard", path, strerror(errno));
        return -1;
    }
    unlink(path);
    // Made 0600 at once: no moment in which others could connect.
    mode_t old = umask(0177);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (bound < 0 || listen(fd, 8) < 0) {
        say_warning("%s: %s; orvexctl status cannot ask this guard", path, strerror(errno));
        close(fd);
        return -1;
    }
    watch_share(path);
    return fd;
}

void status_reading(const Kind &kind, float value, time_t wall) {
    for (size_t i = 0; i < readings_seen; i++)
        if (readings[i].kind == &kind) {
            readings[i].value = value;
            readings[i].at = wall;
            return;
        }
    if (readings_seen < sizeof readings / sizeof *readings) {
        readings[readings_seen++] = {&kind, value, wall};
        return;
    }
    static bool said = false;
    if (!said)
        say_warning("orvexctl status shows no %s readings: more kinds than it has room for",
                    kind.name);
    said = true;
}

void status_danger(time_t wall) { danger_at = wall; }

std::string status_json(const LinkWatch &w, const CONF &conf, const Options &options,
                        const Now &turn, const Hush *hush) {
    time_t now = turn.wall;
    nlohmann::json j;
    bool up = w.fd >= 0;
    j["kitchen"] =
        options.kitchen.empty() ? nlohmann::json(nullptr) : nlohmann::json(options.kitchen);
    // Without its window timer, a lasting alarm mails once and never again.
    bool watched = up && !w.silent && timer_pid() > 0;
    j["guard"] = {{"pid", int(getpid())}, {"since", iso(started)}, {"watched", watched}};
    j["link"] = {{"device", device_path()},
                 {"state", up ? "up" : "lost"},
                 {"since", when(w.since_wall)},
                 {"reason", up ? "" : w.reopen_error}};
    // Lines dropped for a zero byte in them (a break, a framing error).
    j["link"]["line_errors"] = w.line_errors;
    j["link"]["last_line_error"] = when(w.last_line_error_wall);
    j["node"] = {{"silent", w.silent},
                 {"silence_seconds", options.silence_seconds},
                 {"last_report", when(w.last_report_wall)}};
    nlohmann::json r = nlohmann::json::object();
    for (size_t i = 0; i < readings_seen; i++) {
        const Seen &seen = readings[i];
        char text[64];
        kind_number(*seen.kind, seen.value, text, sizeof text);
        r[seen.kind->name] = {{"value", number(text)}, {"text", text}, {"at", iso(seen.at)}};
    }
    j["readings"] = r;
    j["danger"] = {{"last", when(danger_at)}};
    // As the rules compare them.
    nlohmann::json thresholds = nlohmann::json::object();
    for (const Quantity &q : quantities)
        if (q.threshold != nullptr)
            thresholds[q.kind.name] = threshold_value(conf.*q.threshold);
    j["thresholds"] = thresholds;
    long long due = window_due_ns(), at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              turn.steady.time_since_epoch())
                                              .count();
    j["window"] = {{"seconds", window_seconds},
                   {"timer_pid", int(timer_pid())},
                   {"next_tick_seconds", due > at ? (due - at + 999999999) / 1000000000 : 0}};
    MailDay today = mails_today();
    j["mail"] = fate_json();
    j["mails"] = {{"started_today", today.started},
                  {"failed_today", today.failed},
                  {"counted_since", iso(counted_since(now))},
                  {"running", mails_running()},
                  {"waiting", mails_waiting()}};
    // The channels are the bridge's (orvex-bridge): as it said them last.
    nlohmann::json bridge = nlohmann::json::parse(watch_bridge_state(), nullptr, false);
    if (!bridge.is_object())
        bridge = nlohmann::json::object();
    const MqttSettings &mq = options.mqtt;
    if (mq.host.empty())
        j["mqtt"] = nullptr;
    else if (bridge.contains("mqtt") && bridge["mqtt"].is_object())
        j["mqtt"] = bridge["mqtt"];
    else
        j["mqtt"] = {{"connected", false},
                     {"broker", mq.host + ":" + std::to_string(mq.port)},
                     {"since", nullptr},
                     {"said", watch_bridge_there() ? "" : "orvex-bridge is not running"},
                     {"waiting", 0}};
    if (!mq.host.empty() || !options.heartbeat.url.empty() || !options.push.url.empty())
        j["bridge"] = {{"running", watch_bridge_there()}};
    // Only when configured: without them the answer stays as it was. One
    // that is off says why ("off"), and nothing was sent on it.
    if (!options.heartbeat.url.empty()) {
        j["heartbeat"] =
            channel(bridge.value("heartbeat", nlohmann::json()), options.heartbeat.url);
        j["heartbeat"]["seconds"] = options.heartbeat.seconds;
    } else if (!options.heartbeat.off.empty()) {
        j["heartbeat"] = off_channel(options.heartbeat.off_host, options.heartbeat.off);
        j["heartbeat"]["seconds"] = options.heartbeat.seconds;
    }
    if (!options.push.url.empty())
        j["push"] = channel(bridge.value("push", nlohmann::json()), options.push.url);
    else if (!options.push.off.empty())
        j["push"] = off_channel(options.push.off_host, options.push.off);
    if (hush != nullptr)
        j["hush"] = nlohmann::json::parse(hush_json(*hush, now));
    j["time"] = iso(now);
    // Report text and device names may hold bytes that are no UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int status_pollfd(const StatusSlot &s, steady::time_point now) {
    if (s.conns.size() >= size_t(status_conns_max))
        return -1;
    return s.failing && now < s.resting_until ? -1 : s.listener;
}

// A channel's test verdict as the bridge gives it. HTTP's (push, the
// heartbeat): taken (the server answered 2xx) or not (its reason); a push
// tried again meanwhile is said as it goes; one that is still tried when
// the test's time is up stays "not sent" with the reason of its last try.
// MQTT's at once: handed to the broker, or kept until one is there.
void test_verdict(TestRun &t, const nlohmann::json &v) {
    std::string name = v.value("channel", "");
    TestChannel *found = nullptr;
    for (TestChannel &ch : t.channels)
        if (ch.channel == name && !ch.done)
            found = &ch;
    if (found == nullptr)
        return;
    TestChannel &ch = *found;
    std::string state = v.value("state", ""), reason = v.value("reason", "");
    if (name == "mqtt") {
        ch.ok = v.value("ok", false);
        ch.said = v.value("said", "");
        state = "failed"; // final either way
    } else {
        if (!reason.empty())
            ch.said = state == "waiting" ? reason + ", trying again; waiting up to " +
                                               std::to_string(t.wait_seconds) + " s"
                                         : "not sent: " + reason;
        if (state == "sent") {
            ch.ok = true;
            ch.said = ch.channel == "push" ? "handed to the push server (" + reason + ")" : reason;
        }
    }
    if (state == "sent" || state == "failed") {
        ch.done = true;
        t.waiting--;
    }
}

// The network channels of a test while their verdicts are to come: the
// test alert to a bridge that came since it went (none was there, or it
// started anew), or "not sent" when none came in time.
void test_bridge(TestRun &t, steady::time_point now) {
    bool pending = false;
    for (const TestChannel &ch : t.channels)
        pending = pending || (ch.channel != "mail" && !ch.done);
    if (!t.bridge_waited || !pending)
        return;
    bool there = watch_bridge_there();
    if (there && watch_bridge_came() != t.given_to) {
        watch_alert(Alert::test, nullptr, t.subject.c_str(), t.text);
        t.given_to = watch_bridge_came();
        for (TestChannel &ch : t.channels)
            if (ch.channel != "mail" && !ch.done)
                ch.said = test_unanswered;
        return;
    }
    if (there || t.given_to != 0 || now < t.bridge_by)
        return;
    for (TestChannel &ch : t.channels)
        if (ch.channel != "mail" && !ch.done) {
            ch.said = "not sent: orvex-bridge is not running";
            ch.done = true;
            t.waiting--;
        }
}

void test_verdicts(TestRun &t) {
    for (const std::string &line : watch_bridge_verdicts()) {
        nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_object())
            test_verdict(t, v);
    }
}

void status_conn_pollfds(const StatusSlot &s, struct pollfd *fds) {
    for (int i = 0; i < status_conns_max; i++) {
        bool reading = size_t(i) < s.conns.size() && s.conns[i].test == nullptr;
        fds[i] = {reading ? s.conns[i].conn.fd : -1, POLLIN, 0};
    }
}

int status_next_ms(const StatusSlot &s, steady::time_point now) {
    int best = -1;
    for (const StatusConn &c : s.conns) {
        int ms = c.test != nullptr && c.test->waiting == 0 ? 0 : ms_until(c.until, now);
        // (A verdict of the bridge's comes on its stream, which wakes the
        // loop; a bridge waited for is waited for until its time.)
        if (c.test != nullptr && c.test->bridge_waited && c.test->given_to == 0)
            ms = std::min(ms, ms_until(c.test->bridge_by, now));
        best = best < 0 ? ms : std::min(best, ms);
    }
    if (s.listener < 0 || !s.failing || now >= s.resting_until)
        return best;
    int rest = ms_until(s.resting_until, now);
    return best < 0 ? rest : std::min(best, rest);
}

namespace {

// Each channel whose state changed since the client was told, as a line
// of its own; a client that reads slowly misses nothing of the answer.
void tell_progress(int client, TestRun &t) {
    t.shown.resize(t.channels.size());
    for (size_t i = 0; i < t.channels.size(); i++) {
        const TestChannel &ch = t.channels[i];
        // (A channel that has said nothing yet has nothing to tell.)
        if (ch.done || ch.said == t.shown[i] || ch.said == test_unanswered)
            continue;
        std::string line = request_test_progress(ch);
        if (send(client, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            ssize_t(line.size()))
            t.shown[i] = ch.said;
    }
}

void answer_and_close(int client, const std::string &answer) {
    ssize_t ignored = send(client, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored; // a client that left early has no answer to miss
    close(client);
}

// The request line of a kept connection, once it is complete (or its wait
// is over: then it is taken for a status question). Returns whether the
// connection is done with.
bool serve_request(StatusConn &c, const LinkWatch &w, const CONF &conf, const Options &options,
                   const Now &now, const StatusRequests &r) {
    RequestRead got = request_read(c.conn);
    if (got == REQUEST_FAILED) {
        close(c.conn.fd);
        return true;
    }
    if (got == REQUEST_MORE && now.steady < c.until)
        return false;
    // orvex-web's word (orvex-bridge's): from now on the connection is the
    // watch stream's.
    if (got == REQUEST_LINE && (c.conn.bytes == "watch\n" || c.conn.bytes == "bridge\n")) {
        std::function<std::string()> channels = [&] { return channels_json(options); };
        watch_add(
            c.conn.fd, [&] { return status_json(w, conf, options, now, &r.requests->hush); },
            c.conn.bytes == "bridge\n" ? &channels : nullptr);
        return true;
    }
    RequestReply reply = request_handle(got == REQUEST_LINE ? c.conn.bytes : "", *r.requests,
                                        now.wall, watch_may_bridge(c.conn.fd));
    if (!reply.log.empty())
        logfile_add(reply.log.data(), reply.log.size());
    if (reply.end.ended && r.rearm)
        r.rearm(reply.end);
    switch (reply.kind) {
    case REQUEST_STATUS:
        answer_and_close(c.conn.fd, status_json(w, conf, options, now, &r.requests->hush));
        return true;
    case REQUEST_ANSWERED:
        answer_and_close(c.conn.fd, reply.answer);
        return true;
    case REQUEST_TEST:
        c.test = r.last_test ? r.last_test() : nullptr;
        if (c.test == nullptr)
            c.test = std::make_shared<TestRun>();
        // The mail counts once the server has taken it: the client waits
        // that long for every channel, told each one's state meanwhile.
        c.test->wait_seconds = reply.test_wait_seconds;
        c.until = now.steady + std::chrono::seconds(reply.test_wait_seconds);
        return false;
    }
    return true;
}

} // namespace

void status_serve(StatusSlot &s, const LinkWatch &w, const CONF &conf, const Options &options,
                  const Now &now, const StatusRequests *r) {
    if (r != nullptr) {
        for (size_t i = 0; i < s.conns.size();) {
            StatusConn &c = s.conns[i];
            bool done;
            if (c.test != nullptr) {
                TestRun &t = *c.test;
                test_bridge(t, now.steady);
                test_verdicts(t);
                done = t.waiting == 0 || now.steady >= c.until;
                if (done) {
                    // What has not come in time is said as it stands.
                    for (TestChannel &ch : t.channels)
                        if (!ch.done) {
                            ch.ok = false;
                            ch.said = "no verdict within " + std::to_string(t.wait_seconds) +
                                      " s: " + ch.said;
                        }
                    answer_and_close(c.conn.fd, request_test_answer(t.channels));
                } else {
                    tell_progress(c.conn.fd, t);
                }
            } else {
                done = serve_request(c, w, conf, options, now, *r);
            }
            if (done)
                s.conns.erase(s.conns.begin() + long(i));
            else
                i++;
        }
    }
    for (int served = 0; served < status_per_turn; served++) {
        if (r != nullptr && s.conns.size() >= size_t(status_conns_max))
            return;
        int client = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (!accept_failed(errno))
                return;
            if (!s.failing)
                say_warning("%s: %s; orvexctl status is not answered until this passes",
                            status_socket, strerror(errno));
            s.failing = true;
            s.resting_until = now.steady + std::chrono::milliseconds(status_rest_ms);
            return;
        }
        if (s.failing)
            say_info("%s: orvexctl status is answered again", status_socket);
        s.failing = false;
        if (r == nullptr) {
            std::function<std::string()> channels = [&] { return channels_json(options); };
            if (watch_take(
                    client, [&] { return status_json(w, conf, options, now); }, &channels))
                continue;
            answer_and_close(client, status_json(w, conf, options, now));
            continue;
        }
        // A request line, when one comes, comes right after the connect:
        // orvexctl sends it and its end at once.
        StatusConn c;
        c.conn.fd = client;
        c.until = now.steady + std::chrono::milliseconds(request_wait_ms);
        if (!serve_request(c, w, conf, options, now, *r))
            s.conns.push_back(std::move(c));
    }
}
