// summary: the daily or weekly mail of what the guard saw (opt-in:
// `SUMMARY = daily;` or `weekly`, `SUMMARY_AT = "08:00";` in module global).
//
// Principles of operation: a Summary record gathers the period's readings
// and events in memory, fed by the loop as they happen; summary_due() says,
// from the time of the last summary and the clock, whether one is due; the
// caller then mails summary_text() under summary_subject(), stores the time
// (summary_save) and begins a new record. Times are local (TZ): a daily
// summary goes out at SUMMARY_AT each day, a weekly one at SUMMARY_AT each
// Monday, across daylight saving changes (a SUMMARY_AT that a spring change
// skips goes out as much later as the clocks went forward; one that an
// autumn change repeats, at its first occurrence). The time of the last summary is kept
// in the working directory (summary_file), so the period survives a
// restart, and a summary that was due while the guard was down goes out at
// its next start (one, however many were missed). What the period saw is
// in memory only: after a restart the summary covers the time since the
// start, and says so.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_SUMMARY_H
#define ORVEX_SUMMARY_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

enum SummaryPeriod { SUMMARY_OFF, SUMMARY_DAILY, SUMMARY_WEEKLY };

struct SummarySettings {
    SummaryPeriod period = SUMMARY_OFF;
    int hour = 8, minute = 0; // SUMMARY_AT
};

// Checks SUMMARY's and SUMMARY_AT's values ("" for a key not given; the
// default time is "08:00") into `s`. Returns 0, or 1 with `error` naming the
// key and the value ("SUMMARY_AT: \"8h\" is no time of day (HH:MM, 00:00 to
// 23:59)"). SUMMARY_AT without SUMMARY is refused (it would do nothing).
int summary_settings(const std::string &period, const std::string &at, SummarySettings &s,
                     std::string &error);

// The first summary time strictly after `after`: local SUMMARY_AT of the
// next day (weekly: the next Monday) that is later than `after`.
time_t summary_next(const SummarySettings &s, time_t after);

// Whether a summary is due at `now`, the last one having gone out at `last`
// (0: none yet; the period then begins at `start`, the guard's start).
bool summary_due(const SummarySettings &s, time_t last, time_t start, time_t now);

// The file in the working directory that keeps the time of the last one.
extern const char summary_file[];

// Reads the time of the last summary from `path`. Returns 0 with `last`
// set; 1 when there is no file (no summary yet: `last` 0); 2 with `error`
// naming the file when it cannot be read or holds no time (`last` 0: the
// period begins at the start, and the next summary writes the file anew).
int summary_load(const char *path, time_t &last, std::string &error);

// Writes `last` to `path` atomically (a temporary file beside it, synced,
// then renamed over it), so a power cut leaves the old time or the new one.
// Returns 0, or 1 with `error` naming the file and the system's reason.
int summary_save(const char *path, time_t last, std::string &error);

// The readings, as the log shows them, by their MQTT names ("temperature",
// "onboard_temperature", "co", "co2").
const int summary_quantities = 4;

struct SummaryReading {
    bool seen = false;
    double low = 0, high = 0, last = 0;
    std::string low_text, high_text, last_text; // as the log shows them
};

// Something that happened at a time, and, for an outage, how long it
// lasted (`end` 0 while it lasts).
struct SummaryEvent {
    time_t at = 0, end = 0;
    std::string what;
};

// At most so many events of each list are kept; the rest are counted.
const size_t summary_events_max = 20;

struct SummaryEvents {
    std::vector<SummaryEvent> kept;
    int more = 0; // beyond summary_events_max
};

struct Summary {
    time_t since = 0; // the period's beginning as this record saw it
    SummaryReading readings[summary_quantities];
    SummaryEvents alerts, dangers, losses, silences, unsent;
};

// A new record for the period beginning at `since`.
Summary summary_begin(time_t since);

// A reading by its MQTT name, as the log shows it ("21.500"); others are ignored.
void summary_reading(Summary &s, const char *name, const char *value);
// An alert mail went out (`what`: its report line), a danger report came.
void summary_alert(Summary &s, time_t at, const std::string &what);
void summary_danger(Summary &s, time_t at);
// A mail did not go out (`why` as the log says it).
void summary_unsent(Summary &s, time_t at, const std::string &why);
// The link was lost (`why`) or came back; the node fell silent or spoke again.
void summary_link(Summary &s, time_t at, bool up, const std::string &why);
void summary_silence(Summary &s, time_t at, bool silent);

// The subject: "厨房监测日报" daily, "厨房监测周报" weekly.
const char *summary_subject(const SummarySettings &s);

// The mail's text for the period that ends at `now`; `start` is the guard's
// start (for its uptime, and to say when the record began after a restart),
// `last` the time of the last summary (0: none), `kitchen` NAME ("" for
// none) and `host` the host name.
std::string summary_text(const Summary &s, const SummarySettings &settings, time_t last,
                         time_t start, time_t now, const std::string &kitchen,
                         const std::string &host);

// The summary as the guard keeps it (summary_guard.cpp): the loop feeds
// `record` where readings, alerts, danger reports, unsent mails, link
// losses and silences happen, and turns it each turn with its clock.
struct SummaryGuard {
    SummarySettings settings; // period SUMMARY_OFF: nothing is done
    Summary record;
    time_t last = 0, start = 0;
    std::string path = summary_file;
    std::string kitchen, host;
};

// At start-up, at `now`: the time of the last summary from g.path (a file
// that cannot be read or holds no time said as a warning: the period then
// begins at the start).
void summary_guard_start(SummaryGuard &g, time_t now);

// At `now`: when a summary is due, mails it through `mail` (as any mail:
// its command line logged), keeps its time in g.path (a failure said as a
// warning: the summary has gone out) and begins a new period. Returns
// whether one went out.
bool summary_guard_turn(
    SummaryGuard &g, time_t now,
    const std::function<void(const std::string &text, const char *subject)> &mail);

// Milliseconds from `now` until the next summary is due (0: due), -1 when
// summaries are off; at most a day, so a clock set forward is seen.
long summary_guard_next_ms(const SummaryGuard &g, time_t now);

#endif
