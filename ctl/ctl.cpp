// orvexctl: asking the guard, and its answer for a person.
#include "ctl/ctl.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char usage[] = "usage: orvexctl status [--json] [DIR]\n"
                     "Says whether the guard in DIR (its working directory; default: this one\n"
                     "when it holds orvex.sock, else /var/lib/orvex) watches the kitchen, and\n"
                     "what it sees. Exit status: 0 watched, 1 not running, 2 running but blind\n"
                     "(link lost or node silent), 3 cannot tell.\n";

nlohmann::json parse(const std::string &answer) {
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("guard") || !j.contains("link") ||
        !j.contains("node"))
        return nlohmann::json();
    return j;
}

std::string text(const nlohmann::json &j, const char *key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string())
        return "";
    return j[key].get<std::string>();
}

// "2026-12-20T18:04:11+0000" as "2026-12-20 18:04:11".
std::string shown_time(const nlohmann::json &j, const char *key) {
    std::string t = text(j, key);
    if (t.size() < 19)
        return "never";
    t[10] = ' ';
    return t.substr(0, 19);
}

} // namespace

int ctl_verdict(const std::string &answer) {
    nlohmann::json j = parse(answer);
    if (j.is_null())
        return CTL_UNKNOWN;
    return j["guard"].value("watched", false) ? CTL_WATCHED : CTL_BLIND;
}

std::string ctl_format(const std::string &answer) {
    nlohmann::json j = parse(answer);
    if (j.is_null())
        return "";
    const nlohmann::json &g = j["guard"], &l = j["link"], &n = j["node"];
    std::string out;
    char line[512];
    snprintf(line, sizeof line, "orvex:      %s (pid %d, since %s)\n",
             g.value("watched", false) ? "watching the kitchen" : "running, but BLIND",
             g.value("pid", 0), shown_time(g, "since").c_str());
    out += line;
    bool up = text(l, "state") == "up";
    snprintf(line, sizeof line, "link:       %s %s since %s%s\n", text(l, "device").c_str(),
             up ? "up" : "LOST", shown_time(l, "since").c_str(),
             up || text(l, "reason").empty() ? "" : (" (" + text(l, "reason") + ")").c_str());
    out += line;
    snprintf(line, sizeof line, "node:       %s, last report %s\n",
             n.value("silent", false) ? "SILENT" : "reporting",
             shown_time(n, "last_report").c_str());
    out += line;
    static const struct {
        const char *name, *label, *unit;
    } kinds[] = {
        {"temperature", "room", "°C"},
        {"onboard_temperature", "node", "°C"},
        {"co", "CO", " ppm"},
        {"co2", "CO2", " ppm"},
    };
    const nlohmann::json &r = j.value("readings", nlohmann::json::object());
    for (const auto &k : kinds) {
        if (!r.contains(k.name))
            continue;
        snprintf(line, sizeof line, "%-11s %s%s at %s\n", (std::string(k.label) + ":").c_str(),
                 text(r[k.name], "value").c_str(), k.unit, shown_time(r[k.name], "at").c_str());
        out += line;
    }
    const nlohmann::json &d = j.value("danger", nlohmann::json::object());
    if (d.contains("last") && d["last"].is_string()) {
        snprintf(line, sizeof line, "danger:     last reported %s\n",
                 shown_time(d, "last").c_str());
        out += line;
    }
    const nlohmann::json &t = j.value("thresholds", nlohmann::json::object());
    snprintf(line, sizeof line, "thresholds: temperature %s°C, CO %s ppm, CO2 %s ppm\n",
             text(t, "temperature").c_str(), text(t, "co").c_str(), text(t, "co2").c_str());
    out += line;
    const nlohmann::json &w = j.value("window", nlohmann::json::object());
    snprintf(line, sizeof line, "window:     %d s; timer pid %d, next window in %d s\n",
             w.value("seconds", 0), w.value("timer_pid", 0), w.value("next_tick_seconds", 0));
    out += line;
    const nlohmann::json &m = j.value("mails", nlohmann::json::object());
    snprintf(line, sizeof line,
             "mails:      today %d started, %d not sent; %d running, %d waiting\n",
             m.value("started_today", 0), m.value("failed_today", 0), m.value("running", 0),
             m.value("waiting", 0));
    out += line;
    const nlohmann::json &q = j.value("mqtt", nlohmann::json());
    if (q.is_object()) {
        snprintf(line, sizeof line, "mqtt:       %s %s since %s%s\n",
                 q.value("connected", false) ? "connected to" : "NOT connected to",
                 text(q, "broker").c_str(), shown_time(q, "since").c_str(),
                 q.value("connected", false) || text(q, "said").empty()
                     ? ""
                     : (" (" + text(q, "said") + ")").c_str());
        out += line;
    } else {
        out += "mqtt:       off\n";
    }
    return out;
}

int ctl_ask(const std::string &dir, std::string &answer, std::string &error) {
    std::string path = dir + "/orvex.sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": the path is too long for a socket";
        return CTL_UNKNOWN;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return CTL_UNKNOWN;
    }
    // A guard answers at once; one that does not is no guard that watches.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT || err == ECONNREFUSED) {
            error = "no guard runs in " + dir;
            return CTL_NOT_RUNNING;
        }
        error = path + ": " + strerror(err) + (err == EACCES ? " (ask as root)" : "");
        return CTL_UNKNOWN;
    }
    char buf[4096];
    ssize_t n;
    answer.clear();
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n > 0)
            answer.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(fd);
    if (n != 0) {
        error = "the guard in " + dir + " did not answer";
        return CTL_UNKNOWN;
    }
    return 0;
}

int ctl_main(int argc, const char *const argv[]) {
    bool json = false;
    std::string dir;
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? CTL_USAGE : 0;
    }
    if (strcmp(argv[1], "status") != 0) {
        fprintf(stderr, "orvexctl: unknown command '%s'\n%s", argv[1], usage);
        return CTL_USAGE;
    }
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (argv[i][0] == '-' || !dir.empty()) {
            fprintf(stderr, "orvexctl: unexpected '%s'\n%s", argv[i], usage);
            return CTL_USAGE;
        } else {
            dir = argv[i];
        }
    }
    if (dir.empty())
        dir = access("orvex.sock", F_OK) == 0 ? "." : "/var/lib/orvex";
    std::string answer, error;
    int r = ctl_ask(dir, answer, error);
    if (r != 0) {
        if (json)
            printf("{\"running\":false,\"error\":%s}\n", nlohmann::json(error).dump().c_str());
        fprintf(stderr, "orvexctl: %s\n", error.c_str());
        return r;
    }
    int verdict = ctl_verdict(answer);
    if (verdict == CTL_UNKNOWN) {
        fprintf(stderr, "orvexctl: the answer from %s is not a guard's\n", dir.c_str());
        return CTL_UNKNOWN;
    }
    fputs(json ? answer.c_str() : ctl_format(answer).c_str(), stdout);
    return verdict;
}
