// Test helper: one record of what the actions did, for every in-process
// test that looks at them: the log lines, the mails with their address,
// subject and text, the readings, the dangers and the link's changes.
// log_actions() (capture.h) is the variant that writes the log through
// the daemon's writer and sends no mail.
#ifndef ORVEX_TESTS_RECORDER_H
#define ORVEX_TESTS_RECORDER_H

#include "orvex/orvex.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct SentMail {
    std::string subject, text;
    bool operator==(const SentMail &o) const { return subject == o.subject && text == o.text; }
};
inline std::ostream &operator<<(std::ostream &os, const SentMail &m) {
    return os << "{" << m.subject << ": " << m.text << "}";
}

struct Recorder {
    std::string log;
    std::vector<SentMail> mails;
    std::vector<std::string> addresses; // each mail's, in the order of `mails`
    std::vector<Alert> alerts; // what each mail says, which its push message's priority follows
    std::vector<std::pair<std::string, float>> readings; // kind's name, value
    int dangers = 0;
    std::vector<bool> link;

    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const SentMail &m : mails)
            t.push_back(m.text);
        return t;
    }
    // Every mail succeeds; the window flags need no lock (no timer runs:
    // the test sets the flags).
    Actions actions() {
        Actions a;
        a.log = [this](const char *line) { log += line; };
        a.mail = [this](const std::string &to, const std::string &text, const char *subject,
                        Alert alert) {
            addresses.push_back(to);
            alerts.push_back(alert);
            mails.push_back({subject, text});
            return 0;
        };
        a.reading = [this](const Kind &k, float v) { readings.push_back({k.name, v}); };
        a.danger = [this] { dangers++; };
        a.link = [this](bool up, time_t) { link.push_back(up); };
        a.lock = [] { return true; };
        a.unlock = [] {};
        return a;
    }
};

#endif
