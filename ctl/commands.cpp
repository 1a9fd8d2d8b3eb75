// orvexctl test and orvexctl hush: a request line to the guard, and its answer.
#include "ctl/ctl.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using json = nlohmann::json;

const char test_usage[] =
    "usage: orvexctl test [--wait SECONDS] [DIR]\n"
    "Asks the guard in DIR to send a test alert through every channel it has\n"
    "(mail, MQTT, push, heartbeat) by its own path, says each channel's state\n"
    "as it changes and then its verdict. The mail counts once the server has\n"
    "taken it; the test waits 30 s for every verdict (--wait: SECONDS).\n"
    "Exit status: 0 every channel took it, 1 one did not or had no verdict in\n"
    "time (or a test went out less than 10 s ago, or no guard runs), 3 cannot tell.\n";

const char hush_usage[] =
    "usage: orvexctl hush [MINUTES] [DIR]\n"
    "       orvexctl hush off [DIR]\n"
    "Holds the guard's threshold mails (room temperature, CO, CO2) for MINUTES\n"
    "(default 10, at most the guard's HUSH_MAX_MINUTES); danger reports and\n"
    "readings far above their threshold still mail. off ends the hush. Exit\n"
    "status: 0 done, 64 refused or bad usage, 1 no guard runs, 3 cannot tell.\n";

// Works on its own copy. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would
// compare as negative and turn into '?'. A newline is replaced too, so text from the guard cannot
// start an output line of its own.
std::string printable(std::string s) {
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

// The contains test has to come first, because operator[] on a const json with an absent key is
// undefined behaviour. It is also false for a value that is no object, so any parsed value may be
// passed.
bool is_text(const json &j, const char *key) { return j.contains(key) && j[key].is_string(); }
bool is_flag(const json &j, const char *key) { return j.contains(key) && j[key].is_boolean(); }

// Looks only for the name, not whether a guard listens there; ctl_ask finds that out.
std::string default_dir() { return access("orvex.sock", F_OK) == 0 ? "." : "/var/lib/orvex"; }

// Asks, and prints what the answer means; a test's states as they come.
int run(const std::string &dir, const std::string &request, int seconds) {
    std::string answer, error;
    // The callback sees the closing verdict line too, but ctl_progress_line gives "" for it, so it
    // is printed only through ctl_request_verdict below. Without the flush, states written to a
    // pipe would sit in the buffer until the end.
    int r = ctl_ask(dir, answer, error, request + "\n", seconds, [](const std::string &line) {
        std::string shown = ctl_progress_line(line);
        if (!shown.empty()) {
            fputs(shown.c_str(), stdout);
            fflush(stdout);
        }
    });
    if (r != 0) {
        fprintf(stderr, "orvexctl: %s\n", error.c_str());
        return r;
    }
    std::string out, err;
    r = ctl_request_verdict(request, answer, out, err);
    // An err already set, such as the one for an unknown request, says more and is kept.
    if (r == CTL_UNKNOWN && err.empty())
        err = "the answer from " + dir + " is not a guard's";
    // Printed whatever r is: a failed test still lists its channels on stdout.
    fputs(out.c_str(), stdout);
    if (!err.empty())
        fprintf(stderr, "orvexctl: %s\n", err.c_str());
    return r;
}

} // namespace

std::string ctl_progress_line(const std::string &line) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is_object
    // rejects.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("progress") || !j["progress"].is_object())
        return "";
    const json &p = j["progress"];
    if (!is_text(p, "channel") || !is_text(p, "said"))
        return "";
    return printable(p["channel"].get<std::string>()) + ": " +
           printable(p["said"].get<std::string>()) + "\n";
}

int ctl_request_verdict(const std::string &request, const std::string &answer, std::string &out,
                        std::string &err) {
    out.clear();
    err.clear();
    // The answer is the last line; a test's lines before it were its states.
    std::string last = answer;
    // Trailing newlines go first, or rfind would stop at the final one and leave nothing: "A\nB\n"
    // becomes "A\nB", then "B".
    while (!last.empty() && last.back() == '\n')
        last.pop_back();
    size_t nl = last.rfind('\n');
    if (nl != std::string::npos)
        last = last.substr(nl + 1);
    json j = json::parse(last, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return CTL_UNKNOWN;
    // A guard from before requests answers its status to any line.
    std::string asked = request.compare(0, 5, "hush ") == 0 && request != "hush off" ? "hush"
                        : request.compare(0, 5, "test ") == 0                        ? "test"
                                                                                     : request;
    if (!is_text(j, "request") || !is_flag(j, "ok") || !is_text(j, "said")) {
        if (j.contains("guard"))
            err = "the guard does not know the request \"" + request + "\" (an older orvex?)";
        return CTL_UNKNOWN;
    }
    if (j["request"] != asked) {
        if (j["ok"] == false && j["said"] == "unknown request")
            err = "the guard does not know the request \"" + request + "\" (an older orvex?)";
        return CTL_UNKNOWN;
    }
    bool ok = j["ok"].get<bool>();
    std::string said = printable(j["said"].get<std::string>());
    if (asked == "test") {
        if (!j.contains("channels") || !j["channels"].is_array())
            return CTL_UNKNOWN;
        // Gathered apart from out, so a malformed entry after good ones leaves out empty.
        std::string lines;
        // Starts false for an empty list, so an ok of true with no channels is not believed. An ok
        // of false with none returns 1 and explains itself through err.
        bool all = !j["channels"].empty();
        for (const json &c : j["channels"]) {
            if (!c.is_object() || !is_text(c, "channel") || !is_flag(c, "ok") ||
                !is_text(c, "said"))
                return CTL_UNKNOWN;
            lines += printable(c["channel"].get<std::string>()) + ": " +
                     printable(c["said"].get<std::string>()) + "\n";
            all = all && c["ok"].get<bool>();
        }
        // The guard's word and each channel's must agree, or neither is believed.
        if (ok != all)
            return CTL_UNKNOWN;
        out = lines;
        if (j["channels"].empty())
            err = "test " + said;
        return ok ? 0 : 1;
    }
    // Required of a refusal as well, before ok is looked at; only its type is checked, the value
    // is not shown.
    if (!j.contains("until") || !(j["until"].is_string() || j["until"].is_null()))
        return CTL_UNKNOWN;
    if (!ok) {
        err = said;
        return CTL_USAGE;
    }
    out = said + "\n";
    return 0;
}

int ctl_test_main(int argc, const char *const argv[]) {
    std::string dir;
    int wait = ctl_test_wait_seconds;
    bool wait_given = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(test_usage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--wait") == 0) {
            // A missing value becomes "" and fails the same check as a bad one.
            const char *v = i + 1 < argc ? argv[++i] : "";
            // Digits and length are checked before atoi, so it never meets a number too big for an
            // int. "0060" passes as 60; "-5", "3601" and "12345" are refused.
            if (*v == '\0' || strspn(v, "0123456789") != strlen(v) || strlen(v) > 4 ||
                atoi(v) < 1 || atoi(v) > 3600) {
                fprintf(stderr,
                        "orvexctl: test: --wait needs a number of seconds from 1 to 3600, "
                        "got '%s'\n",
                        v);
                return CTL_USAGE;
            }
            wait = atoi(v);
            wait_given = true;
            continue;
        }
        if (argv[i][0] == '-' || !dir.empty()) {
            fprintf(stderr, "orvexctl: unexpected '%s'\n%s", argv[i], test_usage);
            return CTL_USAGE;
        }
        dir = argv[i];
    }
    // The request carries a number only when --wait was given. ctl_ask gets the margin on top, so
    // a verdict sent just as the guard's own wait ends can still arrive: --wait 45 sends "test 45"
    // and listens for 45 s plus the margin.
    return run(dir.empty() ? default_dir() : dir,
               wait_given ? "test " + std::to_string(wait) : std::string("test"),
               wait + ctl_test_margin_seconds);
}

int ctl_hush_main(int argc, const char *const argv[]) {
    std::string dir, what;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(hush_usage, stdout);
            return 0;
        }
        // The first word is MINUTES when it is a number or "off" (a
        // directory of such a name is given as ./10 or ./off).
        bool number = a[0] != '\0' && strspn(a, "0123456789") == strlen(a);
        // Minutes count only before DIR and only once: in "hush 10 20" the 20 is taken as DIR, and
        // in "hush ./x 10" the 10 is unexpected.
        if (what.empty() && dir.empty() && (number || strcmp(a, "off") == 0)) {
            // Accepts 1 to 9999; the guard's own maximum is not known here, and its refusal comes
            // back through run as CTL_USAGE.
            if (number && (strlen(a) > 4 || atoi(a) == 0)) {
                fprintf(stderr,
                        "orvexctl: hush: '%s' is no number of minutes (1 to the guard's "
                        "HUSH_MAX_MINUTES)\n",
                        a);
                return CTL_USAGE;
            }
            // Going through atoi drops leading zeros, so "0010" is sent as "10".
            what = number ? std::to_string(atoi(a)) : "off";
        } else if (a[0] == '-' || !dir.empty()) {
            fprintf(stderr, "orvexctl: unexpected '%s'\n%s", a, hush_usage);
            return CTL_USAGE;
        } else {
            dir = a;
        }
    }
    // Without minutes the bare "hush" is sent, which leaves the length to the guard.
    return run(dir.empty() ? default_dir() : dir, what.empty() ? "hush" : "hush " + what,
               ctl_answer_seconds);
}
