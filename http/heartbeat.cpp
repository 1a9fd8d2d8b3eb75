// heartbeat: when the guard pings its outside watcher, as rules on a clock
// the caller gives.
#include "http/http.h"
#include "libconf/libconf.h"

#include <cstdio>

std::string heartbeat_setting(HeartbeatSettings &s, const std::string &key,
                              const std::string &value) {
    if (key == "HEARTBEAT") {
        std::string problem = http_url_problem(key, value);
        if (!problem.empty())
            return problem;
        s.url = value;
        s.in_conf = true;
    } else if (key == "HEARTBEAT_FILE") {
        s.in_file = true;
        return http_read_url(key, value, s.url, "heartbeat-url");
    } else if (key == "HEARTBEAT_SECONDS") {
        s.seconds_given = true;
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

std::string heartbeat_check(HeartbeatSettings &s, unsigned conf_mode, bool managed,
                            std::string &off_said) {
    off_said.clear();
    if (s.in_conf && s.in_file)
        return "give HEARTBEAT or HEARTBEAT_FILE, not both";
    // An exposed check never stops the guard from watching the kitchen (a
    // guard of before took it, and an upgrade must not leave the kitchen
    // unwatched): its channel alone goes off.
    if (s.in_conf && (conf_mode & 044) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", conf_mode & 07777);
        std::string where = std::string("HEARTBEAT stands in a file that group or others may "
                                        "read (mode ") +
                            mode + ")";
        std::string way = conf_credential_way("heartbeat-url", "/etc/orvex/heartbeat-url");
        off_said = where +
                   ": its URL is the check's secret, and whoever reads it can keep the check "
                   "green while the guard is dead. The heartbeat is off, and the guard watches on "
                   "without it, until the URL is given where only the guard reads it: " +
                   (managed ? "as the credential heartbeat-url, the URL on the first line of "
                              "/etc/orvex/heartbeat-url (install -m 0600 /dev/null "
                              "/etc/orvex/heartbeat-url), " +
                                  way + ", and HEARTBEAT taken out of orvex.conf"
                            : "on the first line of a file that only its owner may read, named "
                              "in HEARTBEAT_FILE, or under systemd as the credential "
                              "heartbeat-url (" +
                                  way +
                                  ") with HEARTBEAT taken out of orvex.conf, or in "
                                  "orvex.conf made readable by its owner only");
        s.off = where + (managed ? "; give it as the credential heartbeat-url"
                                 : "; give it in HEARTBEAT_FILE or as the credential "
                                   "heartbeat-url");
        s.off_host = http_url_host(s.url);
        s.url.clear();
        return "";
    }
    if (!s.in_conf && !s.in_file) {
        std::string credential = http_credential("heartbeat-url");
        if (!credential.empty())
            return http_read_url("the credential heartbeat-url", credential, s.url);
    }
    // As SUMMARY_AT without SUMMARY and PUSH_TOKEN_FILE without PUSH: a key
    // that does nothing without the one it serves is no setting.
    if (s.url.empty() && s.seconds_given)
        return "HEARTBEAT_SECONDS without HEARTBEAT (or HEARTBEAT_FILE, or the credential "
               "heartbeat-url) does nothing";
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
