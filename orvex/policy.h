// policy: the rules a user may add to the specified ones, each opt-in, and
// off by default: the specified behaviour stays exactly as it is without
// them.
//
// Principles of operation:
// - All clear (ALL_CLEAR = yes): after a quantity has mailed, the first time
//   ALL_CLEAR_READINGS readings of it in a row are below its threshold, one
//   mail says the kitchen is back to normal (subject 厨房恢复正常). After a
//   danger mail, one mail says so once reports have kept coming without
//   danger for the SILENCE time (60 s when SILENCE is 0). Only readings say
//   it: a lost link, or a gap of that time between two reports, starts
//   every count again, so a dead node never earns an all clear. Until the
//   all clear the specified rules run untouched; the all clear of a
//   quantity arms its first alert again (and starts its counter afresh), so
//   the next heat mails at once, as after start-up.
// - The danger-mail limit (DANGER_MAILS_PER_HOUR = N): at most N danger
//   mails start in any rolling hour. The reports over it are logged as
//   ever, but not mailed; "danger mails held back: N mailed in the last
//   hour, the limit" goes to the log when the limit starts to bite, and
//   "danger mails held back: COUNT since HH:MM" when the hold ends: at the
//   next danger mail, which says the same, or at the all clear, which says
//   it and closes the incident (the next fire counts from nought).
// The rules take the time from the record (`now`, `wall`), which the loop
// sets and a test may set to anything.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_POLICY_H
#define ORVEX_POLICY_H

#include "kinds/kinds.h"
#include "orvex/orvex.h"

#include <chrono>
#include <ctime>
#include <deque>

struct Policy {
    PolicySettings settings;                   // orvex.h
    std::chrono::steady_clock::time_point now; // the rules' clock
    time_t wall = 0;                           // the same on the calendar
    struct Watch {
        bool mailed = false; // an alarm mail went out since the last all clear
        int below = 0;       // readings below the threshold in a row since
    } quantity[kind_count];  // as the table of kinds (kinds/kinds.h)
    bool danger_mailed = false;
    std::chrono::steady_clock::time_point danger_last;
    time_t danger_last_wall = 0;
    std::deque<std::chrono::steady_clock::time_point> danger_sent; // in the last hour
    int held = 0;                                                  // danger mails not sent
    time_t held_since = 0;
    // Whether the node is heard: reports that came with no gap of
    // danger_clear_seconds between them and no lost link, since heard_since.
    bool heard = false;
    std::chrono::steady_clock::time_point heard_since, last_report;
};

// The subject of the all-clear mails.
extern const char all_clear_subject[];

// One reading of quantity `i` (the order of the threshold checks) as the
// threshold rule saw it, told by the caller after the rule: what the
// all-clear count and its mail need of it.
struct PolicyReading {
    const char *name;   // for a person: "Room temperature"
    const char *unit;   // as the log writes it after the number: "°C", " ppm"
    const char *number; // printer format of the reading's number, as the log shows it
    float value;
    int threshold; // as the rule compared it
    int mails;     // the alarm mails the rule sent for it
};

// The all-clear count of a reading. Returns whether its all clear went out:
// the caller then arms the quantity's first alert again (and starts its
// counter afresh), so the next heat mails at once.
bool policy_reading(Policy &p, int i, const PolicyReading &r, const CONF &conf, const Actions &act);

// A danger mail that the specified rule has found due for `line`: sent, or
// held back by the hourly limit. Returns whether it was sent.
bool policy_danger_mail(Policy &p, const CONF &conf, const std::string &line, const Actions &act);

// A danger report came (mailed or not).
void policy_danger_seen(Policy &p);

// A recognised report (of any kind) came at p.now, after its rules ran:
// the node is heard, and the danger's all clear when reports have shown it.
void policy_report(Policy &p, const CONF &conf, const Actions &act);

// The link was lost: what came before it shows nothing of what follows.
void policy_link_lost(Policy &p);

#endif
