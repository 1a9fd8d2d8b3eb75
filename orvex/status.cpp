// status: the guard's state for orvexctl, on a Unix socket.
#include "orvex/status.h"

#include "orvex/guard.h"
#include "orvex/mail.h"
#include "orvex/settings.h"
#include "orvex/watch.h"
#include "orvex/window.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const char status_socket[] = "orvex.sock";

namespace {

// The last reading of each kind: kept on every report, so no allocation.
struct Seen {
    const char *name;
    char value[64];
    time_t at;
};
Seen readings[] = {
    {"temperature", "", 0}, {"onboard_temperature", "", 0}, {"co", "", 0}, {"co2", "", 0}};
time_t danger_at = 0;
time_t started = time(nullptr);

std::string iso(time_t t) { return t == 0 ? "" : local_time(t, "%Y-%m-%dT%H:%M:%S%z"); }

nlohmann::json when(time_t t) { return t == 0 ? nlohmann::json(nullptr) : nlohmann::json(iso(t)); }

} // namespace

int status_listen(const char *path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: %s; orvexctl status cannot ask this guard\n", path, strerror(errno));
        return -1;
    }
    unlink(path);
    // Made 0600 at once: no moment in which others could connect.
    mode_t old = umask(0177);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (bound < 0 || listen(fd, 8) < 0) {
        fprintf(stderr, "%s: %s; orvexctl status cannot ask this guard\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    watch_share(path);
    return fd;
}

void status_reading(const char *name, const char *value, time_t wall) {
    for (Seen &s : readings)
        if (strcmp(s.name, name) == 0) {
            snprintf(s.value, sizeof s.value, "%s", value);
            s.at = wall;
        }
}

void status_danger(time_t wall) { danger_at = wall; }

std::string status_json(const LinkWatch &w, const CONF &conf, const Options &options, time_t now) {
    nlohmann::json j;
    bool up = w.fd >= 0;
    j["kitchen"] =
        options.kitchen.empty() ? nlohmann::json(nullptr) : nlohmann::json(options.kitchen);
    j["guard"] = {{"pid", int(getpid())}, {"since", iso(started)}, {"watched", up && !w.silent}};
    j["link"] = {{"device", device_path()},
                 {"state", up ? "up" : "lost"},
                 {"since", when(w.since_wall)},
                 {"reason", up ? "" : w.reopen_error}};
    j["node"] = {{"silent", w.silent},
                 {"silence_seconds", options.silence_seconds},
                 {"last_report", when(w.last_report_wall)}};
    nlohmann::json r = nlohmann::json::object();
    for (const Seen &seen : readings)
        if (seen.at != 0)
            r[seen.name] = {{"value", seen.value}, {"at", iso(seen.at)}};
    j["readings"] = r;
    j["danger"] = {{"last", when(danger_at)}};
    j["thresholds"] = {{"temperature", conf.temperature}, {"co", conf.co}, {"co2", conf.co2}};
    long long due = window_due_ns(), at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              steady::now().time_since_epoch())
                                              .count();
    j["window"] = {{"seconds", window_seconds},
                   {"timer_pid", int(timer_pid())},
                   {"next_tick_seconds", due > at ? (due - at + 999999999) / 1000000000 : 0}};
    MailDay today = mails_today();
    j["mails"] = {{"started_today", today.started},
                  {"failed_today", today.failed},
                  {"running", mails_running()},
                  {"waiting", mails_waiting()}};
    MqttState m = mqtt_state();
    j["mqtt"] = m.on ? nlohmann::json{{"connected", m.connected},
                                      {"broker", m.broker},
                                      {"since", when(m.since)},
                                      {"said", m.said},
                                      {"waiting", m.waiting}}
                     : nlohmann::json(nullptr);
    j["time"] = iso(now);
    // Report text and device names may hold bytes that are no UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void status_serve(int listener, const LinkWatch &w, const CONF &conf, const Options &options) {
    int client;
    while ((client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        if (watch_take(client, [&] { return status_json(w, conf, options, time(nullptr)); }))
            continue;
        std::string answer = status_json(w, conf, options, time(nullptr));
        ssize_t ignored = send(client, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored; // a client that left early has no answer to miss
        close(client);
    }
}
