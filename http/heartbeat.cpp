// heartbeat: when the guard pings its outside watcher, as rules on a clock
// the caller gives.
#include "http/http.h"

std::string heartbeat_setting(HeartbeatSettings &s, const std::string &key,
                              const std::string &value) {
    if (key == "HEARTBEAT") {
        std::string problem = http_url_problem(key, value);
        if (!problem.empty())
            return problem;
        s.url = value;
    } else if (key == "HEARTBEAT_SECONDS") {
        bool digits = !value.empty() && value.size() <= 5 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
        long n = digits ? std::stol(value) : 0;
        if (n < 5 || n > 86400)
            return "HEARTBEAT_SECONDS must be a number of seconds from 5 to 86400, got '" + value +
                   "'";
        s.seconds = int(n);
    }
    return "";
}

Heartbeat heartbeat_start(const HeartbeatSettings &s, steady::time_point now) {
    Heartbeat h;
    h.settings = s;
    h.next_ping = now;
    return h;
}

void heartbeat_seeing(Heartbeat &h, bool seeing, steady::time_point now) {
    if (seeing == h.seeing)
        return;
    h.seeing = seeing;
    h.fail_due = !seeing;
    if (seeing)
        h.next_ping = now;
}

std::string heartbeat_due(Heartbeat &h, steady::time_point now) {
    if (h.settings.url.empty())
        return "";
    if (!h.seeing) {
        if (!h.fail_due)
            return "";
        h.fail_due = false;
        return heartbeat_fail_url(h.settings.url);
    }
    if (now < h.next_ping)
        return "";
    std::chrono::seconds period(h.settings.seconds);
    // On the period's grid; after a stall (a suspended board) one ping, then
    // the grid again from now, not a burst of the pings missed.
    h.next_ping += period;
    if (h.next_ping <= now)
        h.next_ping = now + period;
    return h.settings.url;
}

int heartbeat_next_ms(const Heartbeat &h, steady::time_point now) {
    if (h.settings.url.empty())
        return -1;
    if (!h.seeing)
        return h.fail_due ? 0 : -1;
    if (h.next_ping <= now)
        return 0;
    // Rounded up, as every deadline of the loop: never an early, empty turn.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(h.next_ping - now).count();
    return int((us + 999) / 1000);
}

std::string heartbeat_fail_url(const std::string &url) {
    size_t authority = url.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    size_t end = url.find_first_of("?#", authority);
    std::string path = url.substr(0, end), rest = end == std::string::npos ? "" : url.substr(end);
    while (path.size() > authority && path.back() == '/')
        path.pop_back();
    return path + "/fail" + rest;
}

HttpRequest heartbeat_request(const std::string &url) {
    HttpRequest r;
    r.channel = HttpChannel::heartbeat;
    r.url = url;
    return r;
}
