// rules: the report kinds and the alarm rules, for report.cpp and rules.cpp.
//
// Private to the daemon (orvex/); the tests use it to drive the rules.
#ifndef ORVEX_RULES_H
#define ORVEX_RULES_H

#include "orvex/orvex.h"

#include <string>

// The three quantities of the threshold rule, in the order of their checks:
// what selects and parses a report, what the log shows, and where the
// reading, its counter, first-alert flag, window flag and threshold live.
struct Quantity {
    const char *name; // for a person: "Room temperature"
    const char *unit; // as the log writes it after the number: "°C", " ppm"
    const char *selector;
    const char *pattern;   // scanner pattern, one conversion
    const char *logged;    // printer format of the reading
    const char *number;    // the reading's number as the log shows it
    const char *published; // its MQTT topic below TOPIC
    const char *warning;   // printer format: the reading, the new count
    float DATA::*reading;
    int DATA::*count;
    int DATA::*first_alert;
    int *DATA::*window_flag;
    std::string CONF::*threshold;
};

extern const Quantity quantities[3];

// Formats one log line as printf does and hands it to act.log.
void log_line(const Actions &act, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The threshold text as an int, as atoi reads it, but clamped to the int
// range instead of undefined beyond it.
int threshold_value(const std::string &text);

// Counts a reading of `q` at or above its threshold and warns about it;
// every second one is a trigger, which mails once for the first alert and
// once more when the timer has raised the window flag (lowered under
// act.lock with the mail). Returns how many mails it sent.
int threshold_rule(const Quantity &q, const CONF &conf, DATA &data, const char *line,
                   const Actions &act);

// The mail action of a guard that names its kitchen (Options.kitchen): each
// subject gains " [kitchen]", so that a phone's notification says which
// kitchen it is; the text stays what it is. Without a name, `mail` itself.
MailAction kitchen_mail(MailAction mail, const std::string &kitchen);

// A "Kitchen danger" report: logged every time. Returns whether a danger
// mail is due (from the second report on); the caller sends it, or asks
// the policy's limit (policy.h) whether to.
bool danger_rule(DATA &data, const Actions &act);

#endif
