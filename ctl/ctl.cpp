// orvexctl: asking the guard, and its answer for a person.
#include "ctl/ctl.h"

#include "kinds/kinds.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

const char usage[] = "usage: orvexctl status [--json] [DIR]\n"
                     "       orvexctl test [DIR]\n"
                     "       orvexctl hush [MINUTES | off] [DIR]\n"
                     "Says whether the guard in DIR (its working directory; default: this one\n"
                     "when it holds orvex.sock, else /var/lib/orvex) watches the kitchen, and\n"
                     "what it sees. Exit status: 0 watched, 1 not running, 2 running but not\n"
                     "watching as it should (link lost, node silent, window timer missing,\n"
                     "mail held, a channel off), 3 cannot tell.\n"
                     "test sends a test alert through every channel; hush holds the threshold\n"
                     "mails for MINUTES (see orvexctl test --help, orvexctl hush --help).\n";

// Every field of an answer is read through these: one that is absent or of
// another type sets `ok` to false (the answer is then no guard's) instead
// of throwing, and gives an empty value.
const json &member(const json &j, const char *key, bool &ok) {
    // Static because a reference to it is returned and must outlive the call. It is a json null,
    // so callers can go on testing its type without a special case.
    static const json none;
    if (!j.is_object()) {
        ok = false;
        return none;
    }
    // Looked up with find, since operator[] on a const object requires that the key exists.
    auto it = j.find(key);
    if (it == j.end()) {
        ok = false;
        return none;
    }
    return *it;
}

// Returns the value even when it is no object; member() then refuses each lookup in it, so the
// caller can read on and test `ok` once at the end.
const json &object(const json &j, const char *key, bool &ok) {
    const json &m = member(j, key, ok);
    if (!m.is_object())
        ok = false;
    return m;
}

// Bytes that would steer a terminal are shown as '?'.
std::string printable(std::string s) {
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

std::string text(const json &j, const char *key, bool &ok) {
    const json &m = member(j, key, ok);
    if (!m.is_string()) {
        ok = false;
        return "";
    }
    // Strings are made printable as they are read, so the lines built from them need no second
    // pass.
    return printable(m.get<std::string>());
}

bool flag(const json &j, const char *key, bool &ok) {
    const json &m = member(j, key, ok);
    if (!m.is_boolean()) {
        ok = false;
        return false;
    }
    return m.get<bool>();
}

// The parser stores non-negative whole numbers as unsigned and negative ones as signed, hence two
// range checks before narrowing. 3000000000 is refused rather than wrapped, and 5.0 is refused as
// a float.
int integer(const json &j, const char *key, bool &ok) {
    const json &m = member(j, key, ok);
    if (m.is_number_unsigned() && m.get<std::uint64_t>() <= std::uint64_t(INT_MAX))
        return int(m.get<std::uint64_t>());
    if (m.is_number_integer() && !m.is_number_unsigned() && m.get<std::int64_t>() >= INT_MIN &&
        m.get<std::int64_t>() <= INT_MAX)
        return int(m.get<std::int64_t>());
    ok = false;
    return 0;
}

// A time the guard gives ("2026-12-20T18:04:11+0000", null for none) as
// shown: "2026-12-20 18:04:11", or "never".
std::string moment(const json &j, const char *key, bool &ok) {
    // A missing key also comes back as null and reads as "never", but member() has by then cleared
    // `ok`, so the answer is still dropped.
    const json &m = member(j, key, ok);
    if (m.is_null())
        return "never";
    std::string t = m.is_string() ? m.get<std::string>() : "";
    // The length is tested first so that the indexes after it exist. This checks the shape only,
    // not whether the digits make a real date.
    if (t.size() < 19 || t[4] != '-' || t[10] != 'T' || t[13] != ':') {
        ok = false;
        return "";
    }
    t[10] = ' ';
    // Keeps the first 19 characters and so cuts off the zone: the time is shown as the guard gave
    // it, not converted to local time.
    return printable(t.substr(0, 19));
}

// One line of the answer: its label in a column of its own, as wide as the
// longest label ("line errors:") and a blank.
const size_t label_column = 13;
void line(std::string &out, const char *label, const std::string &what) {
    std::string l = std::string(label) + ":";
    out +=
        l + std::string(l.size() < label_column ? label_column - l.size() : 1, ' ') + what + "\n";
}

// Default-constructed it is the rejection itself, unknown with no text, which is what show()
// returns for an answer it cannot accept.
struct Shown {
    int verdict = CTL_UNKNOWN;
    std::string text; // "" when the answer is no guard's
};

Shown show(const std::string &answer, const Kinds &kinds) {
    json j = json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Shown();
    bool ok = true;
    const json &g = object(j, "guard", ok), &l = object(j, "link", ok), &n = object(j, "node", ok),
               &r = object(j, "readings", ok), &d = object(j, "danger", ok),
               &t = object(j, "thresholds", ok), &w = object(j, "window", ok),
               &m = object(j, "mails", ok), &q = member(j, "mqtt", ok);
    std::string out;

    bool watched = flag(g, "watched", ok);
    std::string state = text(l, "state", ok);
    bool up = state == "up";
    if (!up && state != "lost")
        ok = false;
    bool silent = flag(n, "silent", ok);
    int timer = integer(w, "timer_pid", ok);
    bool timer_missing = timer <= 0;
    // The guard's own word, and each thing it rests on: a guard that says
    // "watched" with its link lost is believed the worse way.
    bool all_well = watched && up && !silent && !timer_missing;
    // Watched, but not all is done that was asked: its mail is held (the
    // server refuses the account, so it can tell no one), or a channel it is
    // configured for is off (its secret stood where others may read it).
    bool mail_held = j.contains("mail") && j["mail"].is_object() && j["mail"].contains("state") &&
                     j["mail"]["state"] == "held";
    std::string off;
    for (const char *name : {"heartbeat", "push"}) {
        auto it = j.find(name);
        if (it != j.end() && it->is_object() && it->contains("off"))
            off += (off.empty() ? "" : " and ") + std::string(name);
    }
    std::string wrong = mail_held ? "its mail is HELD" : "";
    if (!off.empty())
        wrong += (wrong.empty() ? "its " : " and its ") + off +
                 (off.find(" and ") == std::string::npos ? " is OFF" : " are OFF");
    std::string head = !up || silent   ? "running, but BLIND"
                       : timer_missing ? "running, but its window timer is MISSING"
                                       : "running, but NOT watching";
    if (all_well)
        head = wrong.empty() ? "watching the kitchen" : "watching the kitchen, but " + wrong;
    all_well = all_well && wrong.empty();
    line(out, "orvex",
         head + " (pid " + std::to_string(integer(g, "pid", ok)) + ", since " +
             moment(g, "since", ok) + ")");

    std::string reason = text(l, "reason", ok);
    line(out, "link",
         text(l, "device", ok) + (up ? " up" : " LOST") + " since " + moment(l, "since", ok) +
             (up || reason.empty() ? "" : " (" + reason + ")"));
    // Lines dropped for a zero byte (a break, a framing error): said only
    // when there were some, and only by a guard that counts them.
    if (l.is_object() && l.contains("line_errors")) {
        int errors = integer(l, "line_errors", ok);
        if (errors > 0)
            line(out, "line errors",
                 std::to_string(errors) + ", the last " + moment(l, "last_line_error", ok));
    }

    std::string last = moment(n, "last_report", ok);
    int silence = integer(n, "silence_seconds", ok);
    if (silent)
        line(out, "node", "SILENT, last report " + last);
    else if (!up)
        line(out, "node",
             "UNHEARD while the link is lost, " + (last == "never"
                                                       ? std::string("no report since the start")
                                                       : "last report " + last));
    else if (last == "never")
        line(out, "node",
             "waiting for the first report" +
                 (silence > 0 ? " (silent after " + std::to_string(silence) + " s without one)"
                              : std::string(" (no silence alarm)")));
    else
        line(out, "node", "reporting, last report " + last);

    for (const Kind &k : kinds) {
        if (!r.is_object() || !r.contains(k.name))
            continue;
        const json &reading = object(r, k.name, ok);
        const json &value = member(reading, "value", ok);
        if (!value.is_number() && !value.is_null())
            ok = false;
        // The number as the log shows it, with its kind's decimals.
        line(out, k.label, text(reading, "text", ok) + k.unit + " at " + moment(reading, "at", ok));
    }
    std::string danger = moment(d, "last", ok);
    if (danger != "never")
        line(out, "danger", "last reported " + danger);
    std::string thresholds;
    for (const Kind &k : kinds)
        if (k.threshold != nullptr)
            thresholds += (thresholds.empty() ? "" : ", ") + std::string(k.threshold_label) + " " +
                          std::to_string(integer(t, k.name, ok)) + k.unit;
    line(out, "thresholds", thresholds);
    std::string window = std::to_string(integer(w, "seconds", ok)) + " s; ";
    int next = integer(w, "next_tick_seconds", ok);
    line(out, "window",
         window + (timer_missing ? "timer MISSING, no new alert window opens"
                                 : "timer pid " + std::to_string(timer) + ", next window in " +
                                       std::to_string(next) + " s"));
    // The counts begin at midnight, or at the guard's start when it started
    // today: they are held in memory only, so a restart begins them again.
    std::string counted = moment(m, "counted_since", ok);
    bool since_start = counted == moment(g, "since", ok);
    line(out, "mails",
         std::to_string(integer(m, "started_today", ok)) + " started, " +
             std::to_string(integer(m, "failed_today", ok)) + " not sent " +
             (since_start ? "since the start" : "today") + "; " +
             std::to_string(integer(m, "running", ok)) + " running, " +
             std::to_string(integer(m, "waiting", ok)) + " waiting");
    // What became of the mails (a guard of before knows none): delivered,
    // waiting, or HELD while the account is refused, which no alert gets past.
    bool held = false;
    if (j.contains("mail")) {
        const json &ml = object(j, "mail", ok);
        bool confirmed = flag(ml, "confirmed", ok);
        int delivered = integer(ml, "delivered", ok), waiting = integer(ml, "waiting", ok);
        int refused = integer(ml, "refused", ok);
        std::string state = text(ml, "state", ok), said = text(ml, "said", ok);
        std::string last = moment(ml, "last", ok), next = moment(ml, "next_try", ok);
        const json &server = member(ml, "server", ok);
        std::string host = server.is_string() ? printable(server.get<std::string>()) : "";
        if (state != "clear" && state != "waiting" && state != "held")
            ok = false;
        held = state == "held";
        std::string when = last == "never" ? "" : ", last " + last.substr(11, 5);
        std::string what;
        if (held) {
            what = "HELD: " + said + "; " + std::to_string(waiting) +
                   (waiting == 1 ? " mail waits" : " mails wait");
        } else if (!confirmed) {
            what = std::to_string(delivered) + " handed to sendmail" + when +
                   " (delivery not confirmed)";
        } else {
            what = std::to_string(delivered) + " delivered" +
                   (when.empty() ? "" : when + " to " + host) + "; " + std::to_string(waiting) +
                   " waiting";
            if (state == "waiting")
                what +=
                    " (" + said + (next == "never" ? "" : "; next try " + next.substr(11, 8)) + ")";
        }
        if (refused > 0)
            what += "; " + std::to_string(refused) + " refused (" + text(ml, "refusal", ok) + ")";
        line(out, "mail", what);
    }
    // The network channels are orvex-bridge's: a guard that has some says
    // whether it is there (a guard of before has none to say).
    auto bridge = j.find("bridge");
    if (bridge != j.end() && bridge->is_object() && !flag(*bridge, "running", ok))
        line(out, "bridge", "not running");
    if (q.is_object()) {
        bool connected = flag(q, "connected", ok);
        std::string said = text(q, "said", ok);
        line(out, "mqtt",
             std::string(connected ? "connected to " : "NOT connected to ") +
                 text(q, "broker", ok) + " since " + moment(q, "since", ok) +
                 (connected || said.empty() ? "" : " (" + said + ")"));
    } else if (q.is_null()) {
        line(out, "mqtt", "off");
    } else {
        ok = false;
    }
    // The HTTP channels, each only when configured (a guard of before knows none).
    for (const char *name : {"heartbeat", "push"}) {
        auto it = j.find(name);
        if (it == j.end() || it->is_null())
            continue;
        const json &c = *it;
        if (!c.is_object()) {
            ok = false;
            continue;
        }
        if (c.contains("off")) {
            line(out, name, "OFF, to " + text(c, "host", ok) + ": " + text(c, "off", ok));
            continue;
        }
        std::string said = text(c, "said", ok);
        int waiting = integer(c, "waiting", ok);
        std::string what = std::string(name) == "heartbeat"
                               ? "every " + std::to_string(integer(c, "seconds", ok)) + " s to "
                               : std::string("to ");
        what += text(c, "host", ok) + ": " +
                (said.empty() ? std::string("nothing sent yet")
                              : said + " (since " + moment(c, "since", ok) + ")");
        if (waiting > 0)
            what += ", " + std::to_string(waiting) + " waiting";
        line(out, name, what);
    }
    // A guard from before the hush has none to show.
    if (j.contains("hush")) {
        const json &h = object(j, "hush", ok);
        if (flag(h, "on", ok)) {
            // A hush on has its end: "2026-12-20 18:42:05" shown as 18:42:05
            // (a minute alone would round a short hush's end).
            std::string until = moment(h, "until", ok);
            if (until.size() < 19)
                ok = false;
            else
                line(out, "hush", "threshold mails held until " + until.substr(11, 8));
        } else {
            line(out, "hush", "off");
        }
    }
    if (!ok)
        return Shown();
    (void)held;
    return Shown{all_well ? CTL_WATCHED : CTL_BLIND, out};
}

// Milliseconds left until `deadline`, rounded up; 0 when it has passed.
int left_ms(steady::time_point deadline) {
    // Rounding up keeps a remainder under a millisecond from becoming a zero time-out: 1 ns gives
    // 1 ms, and 1500000 ns gives 2 ms.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady::now());
    return ns.count() <= 0 ? 0 : int((ns.count() + 999999) / 1000000);
}

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

} // namespace

int ctl_verdict(const std::string &answer) { return show(answer, report_kinds()).verdict; }

std::string ctl_format(const std::string &answer) { return show(answer, report_kinds()).text; }

std::string ctl_format(const std::string &answer, const Kinds &kinds) {
    return show(answer, kinds).text;
}

int ctl_ask(const std::string &dir, std::string &answer, std::string &error) {
    // The empty request is the status request: nothing is sent, and the end of our side comes at
    // once.
    return ctl_ask(dir, answer, error, std::string(), ctl_answer_seconds);
}

int ctl_ask(const std::string &dir, std::string &answer, std::string &error,
            const std::string &request, int seconds,
            const std::function<void(const std::string &line)> &on_line) {
    steady::time_point deadline = steady::now() + std::chrono::seconds(seconds);
    std::string path = dir + "/orvex.sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": the path is too long for a socket";
        return CTL_UNKNOWN;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    // Whose socket it is, before a word is taken from it: in a directory
    // others may write, anyone could have put one there.
    struct stat sock, home;
    if (stat(path.c_str(), &sock) != 0 || stat(dir.c_str(), &home) != 0) {
        int err = errno;
        if (err == ENOENT) {
            error = "no guard runs in " + dir;
            return CTL_NOT_RUNNING;
        }
        error = path + ": " + strerror(err) + (err == EACCES ? " (ask as root)" : "");
        return CTL_UNKNOWN;
    }
    if (!S_ISSOCK(sock.st_mode)) {
        error = path + ": not a socket";
        return CTL_UNKNOWN;
    }
    if (sock.st_uid != 0 && sock.st_uid != geteuid() && sock.st_uid != home.st_uid) {
        error = path + " belongs to " + uid_text(sock.st_uid) +
                ", not to root or to the owner of " + dir + " (" + uid_text(home.st_uid) +
                "): no guard's socket, not asked";
        return CTL_UNKNOWN;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return CTL_UNKNOWN;
    }
    // A guard whose queue of connections is full makes connect wait: the
    // wait is part of the whole exchange's time.
    struct timeval limit = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int connected;
    while ((connected = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr)) < 0 &&
           errno == EINTR) {
    }
    if (connected < 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT || err == ECONNREFUSED) {
            error = "no guard runs in " + dir;
            return CTL_NOT_RUNNING;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            error =
                "the guard in " + dir + " did not answer within " + std::to_string(seconds) + " s";
            return CTL_UNKNOWN;
        }
        error = path + ": " + strerror(err) + (err == EACCES ? " (ask as root)" : "");
        return CTL_UNKNOWN;
    }
    // The socket's file may have been swapped since it was looked at: the
    // process that listens must be its owner (or root) too.
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != sock.st_uid)) {
        close(fd);
        error = "what answers on " + path + " runs as " + uid_text(peer.uid) +
                ", neither as root nor as the socket's owner (" + uid_text(sock.st_uid) +
                "): no guard, not asked";
        return CTL_UNKNOWN;
    }
    // The request, then the end of what we send: a guard that reads sees at
    // once that nothing more comes (for status: that nothing came). A guard
    // of before requests answers its status unread; its answer is read
    // anyway, and judged by the caller.
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    answer.clear();
    char buf[4096];
    size_t told = 0; // the lines up to here went to on_line
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n > 0) {
            answer.append(buf, size_t(n));
            for (size_t nl; on_line && (nl = answer.find('\n', told)) != std::string::npos;
                 told = nl + 1)
                on_line(answer.substr(told, nl - told));
            if (answer.size() > ctl_answer_max) {
                close(fd);
                answer.clear();
                error = "the answer from " + dir + " is longer than a guard's (over " +
                        std::to_string(ctl_answer_max) + " bytes)";
                return CTL_UNKNOWN;
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        // A guard that closed with our request unread: what it wrote stands.
        if (errno == ECONNRESET && !answer.empty())
            break;
        int wait = left_ms(deadline);
        struct pollfd p = {fd, POLLIN, 0};
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait == 0 || poll(&p, 1, wait) == 0) {
            close(fd);
            answer.clear();
            error =
                "the guard in " + dir + " did not answer within " + std::to_string(seconds) + " s";
            return CTL_UNKNOWN;
        }
    }
    close(fd);
    return 0;
}

int ctl_main(int argc, const char *const argv[]) {
    // This local hides the json alias within the function, which is why the type is written out as
    // nlohmann::json further down.
    bool json = false;
    std::string dir;
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        // Help that was asked for goes to standard output with status 0; a call without a command
        // gets the same text on standard error and CTL_USAGE.
        fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? CTL_USAGE : 0;
    }
    // test and hush read their own arguments from the full argv; the option loop below serves
    // status alone.
    if (strcmp(argv[1], "test") == 0)
        return ctl_test_main(argc, argv);
    if (strcmp(argv[1], "hush") == 0)
        return ctl_hush_main(argc, argv);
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
    // With --json the failure is also given as an object on standard output, so a script has
    // something to parse. The message may hold a path that is not valid UTF-8, and the replace
    // handler keeps dump from throwing on it.
    if (r != 0) {
        if (json)
            printf("{\"running\":false,\"error\":%s}\n",
                   nlohmann::json(error)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                       .c_str());
        fprintf(stderr, "orvexctl: %s\n", error.c_str());
        return r;
    }
    // Evaluated even for --json, so that the raw answer is printed only once it has passed as a
    // guard's, and the exit status is the same in both forms.
    Shown shown = show(answer, report_kinds());
    if (shown.verdict == CTL_UNKNOWN) {
        fprintf(stderr, "orvexctl: the answer from %s is not a guard's\n", dir.c_str());
        return CTL_UNKNOWN;
    }
    // --json passes the guard's bytes on unchanged and adds no newline of its own.
    fputs(json ? answer.c_str() : shown.text.c_str(), stdout);
    return shown.verdict;
}
