// rules: the report kinds and the alarm rules, for report.cpp and rules.cpp.
//
// Private to the daemon (orvex/); the tests use it to drive the rules.
#ifndef ORVEX_RULES_H
#define ORVEX_RULES_H

#include "kinds/kinds.h"
#include "orvex/orvex.h"

#include <string>

// Each row of the table of kinds (kinds/kinds.h) bound to the monitor's
// records, in the same order: where the reading (and the onboard report's
// second one) lives, its counter, and for a kind with a threshold its
// first-alert flag, window flag and threshold.
struct Quantity {
    const Kind &kind;
    float DATA::*reading;
    float DATA::*second; // the onboard report's °F; null for one conversion
    int DATA::*count;
    int DATA::*first_alert; // null: no threshold
    int *DATA::*window_flag;
    std::string CONF::*threshold;
};

extern const Quantity quantities[kind_count];

// Parses `line` against the table `qs` of `n` rows, as process_line does
// with the daemon's: the reports of two conversions first, the danger
// report, then the others in the table's order. A test passes a table of
// its own.
bool process_report(const char *line, const Quantity *qs, size_t n, CONF &conf, DATA &data,
                    const Actions &act, Policy *policy);

// The threshold text as an int, as atoi reads it, but clamped to the int
// range instead of undefined beyond it.
int threshold_value(const std::string &text);

// Counts a reading of `q` at or above its threshold and warns about it;
// every second one is a trigger, which mails once for the first alert and
// once more when the timer has raised the window flag (lowered under
// act.lock with the mail). A mail that act.release says is owed goes out
// with this reading: as the first mail the rules send for it, when they
// send one, else on its own. Returns how many mails it sent.
int threshold_rule(const Quantity &q, const CONF &conf, DATA &data, const char *line,
                   const Actions &act);

// The mail action of a guard that names its kitchen (Options.kitchen): each
// subject gains " [kitchen]", so that a phone's notification says which
// kitchen it is; the text stays what it is. Without a name, `mail` itself.
MailAction kitchen_mail(MailAction mail, const std::string &kitchen);

// `text` as a person reads it: a report line from a node that ends its
// lines with CR LF, without the CR (the log and pigeon's command line keep
// the line as it came).
std::string person_text(const std::string &text);

// A "Kitchen danger" report: logged every time. Returns whether a danger
// mail is due (from the second report on); the caller sends it, or asks
// the policy's limit (policy.h) whether to.
bool danger_rule(DATA &data, const Actions &act);

#endif
