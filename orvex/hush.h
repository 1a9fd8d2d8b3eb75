// hush: holding the threshold mails for a while, as a smoke alarm's hush
// button does (`orvexctl hush [MINUTES]`, `orvexctl hush off`).
//
// Principles of operation: a hush is a record in memory (never on disk, so
// a restart is never hushed) and these free functions, each given the
// clock. While it lasts, a threshold mail (room temperature, CO, CO2) is
// held unless its reading is at or above HUSH_OVERRIDE times its threshold;
// every other mail (a danger report, the silence alarm, the link) always
// goes. Everything else the rules do (readings, counters, warnings, log
// lines) goes on untouched: the caller asks hush_may_mail() just before a
// threshold mail would be sent, and sends it only on a yes. A held mail is
// owed: the first reading of its quantity at or above the override sends
// it at once (hush_release(), asked of every reading at or above its
// threshold), and the end of the hush re-arms what is still owed.
//
// Each function that changes something gives the log line that says so
// (line feed included) in `line`, "" when nothing is to be said; the caller
// writes it to the log. Times in those lines are local ("18:42").
//
// Private to the daemon (orvex/).
#ifndef ORVEX_HUSH_H
#define ORVEX_HUSH_H

#include <ctime>
#include <string>

// What a mail is about. Only the first three are threshold mails.
enum HushMail {
    HUSH_ROOM = 0,  // room temperature
    HUSH_CO = 1,    // CO
    HUSH_CO2 = 2,   // CO2
    HUSH_OTHER = 3, // a danger report, the silence alarm, anything else: never held
};
const int hush_quantities = 3;

// The keys (module global), and what start-up accepts for them.
struct HushSettings {
    int max_minutes = 10; // HUSH_MAX_MINUTES: the longest hush
    double override = 2;  // HUSH_OVERRIDE: a reading this many times its threshold mails through
    int default_minutes = 10; // `orvexctl hush` without MINUTES
};
const int hush_max_minutes_low = 1, hush_max_minutes_high = 60;
// HUSH_OVERRIDE: above 1 (at 1 every threshold mail would go through) and
// at most 100.
const double hush_override_low = 1, hush_override_high = 100;

// HUSH_OVERRIDE's value ("2", "1.5"; digits and one point, nothing else)
// into `factor`. Returns 0, or 1 with `error` naming the key and the value
// ("HUSH_OVERRIDE must be a number above 1 and at most 100, got '0.5'").
int hush_override_value(const std::string &text, double &factor, std::string &error);

struct Hush {
    time_t until = 0;                // 0: no hush; else it ends at this time
    time_t since = 0;                // when it began: a clock set back before it ends it
    bool held[hush_quantities] = {}; // a mail of this quantity was held in this hush
};

// Whether a hush holds the threshold mails at `now`.
bool hush_on(const Hush &h, time_t now);

// `orvexctl hush MINUTES` at `now` (MINUTES <= 0: the default, or
// max_minutes when that is less). Returns 0 and
// hushes until now + MINUTES (a hush under way is replaced: the new end
// counts), with the line "hush: threshold mails held until 18:42:00" (to the second: a
// minute would round a short hush's end); or
// returns 64 and hushes nothing, `line` then saying why, the limit named
// ("hush: refused: 30 minutes is longer than HUSH_MAX_MINUTES (10)"), a
// text for orvexctl, not the log.
int hush_start(Hush &h, const HushSettings &s, int minutes, time_t now, std::string &line);

// The end of a hush: which quantities the caller re-arms (sets the
// first-alert flag of, so that a quantity still at or above its threshold
// mails at its next trigger at once, as a first alert does), and the line.
struct HushEnd {
    bool ended = false; // false: no hush was on; nothing to do
    bool rearm[hush_quantities] = {};
    // "hush: over, threshold mails go out again\n" when it ran out,
    // "hush: off, threshold mails go out again\n" for `hush off`
    std::string line;
};

// `orvexctl hush off` at `now`.
HushEnd hush_off(Hush &h, time_t now);

// Called every turn (and when hush_next_ms says): ends a hush whose time
// has come, or whose start the clock has gone back before (a hush must
// never outlast its MINUTES because the clock was set).
HushEnd hush_tick(Hush &h, time_t now);

// Milliseconds from `now` until the hush ends (for poll's time-out), -1
// when none is on.
long hush_next_ms(const Hush &h, time_t now);

// The question before a mail goes out: may this mail about `what`, with its
// reading and the threshold it is compared with, be sent at `now`? Yes
// when no hush is on, for every mail that is not a threshold mail, and for
// a reading at or above s.override times its threshold (`line` then says it
// went through); no while the hush holds it (`line` then is the held line,
// "hush: held the CO mail (60.000 ppm)", and the end of the hush re-arms
// the quantity). Expiry is hush_tick's: call it first in the turn.
bool hush_may_mail(Hush &h, const HushSettings &s, HushMail what, double reading, double threshold,
                   time_t now, std::string &line);

// Asked of every reading at or above its threshold, before the rules
// count it: whether a mail of `what` that this hush held is owed and this
// reading, at or above s.override times its threshold, sends it now (`line`
// then says so, as hush_may_mail's going out does). A yes settles that
// debt: the hush's end no longer re-arms the quantity, whose alert has
// gone. No for a quantity with nothing held, whatever the reading: its
// mails keep the rules' pace.
bool hush_release(Hush &h, const HushSettings &s, HushMail what, double reading, double threshold,
                  time_t now, std::string &line);

// For status: {"on":false,"until":null} or {"on":true,"until":"2026-12-20T18:42:00+0100"}.
std::string hush_json(const Hush &h, time_t now);

#endif
