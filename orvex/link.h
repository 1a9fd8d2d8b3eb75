// link: what the monitor knows of the serial link and of the node's reports.
//
// Principles of operation: a link that ends or fails is said once on
// standard error, closed, and opened again on a deadline (1 s, doubling to
// retry_max_seconds between tries) until it is back, which is said too. When
// no report has been recognised for Options.silence_seconds (counted from
// start-up, so a node that never reports is caught too), one mail says that
// the kitchen is no longer watched, and the next report mails that it is
// again. Every rule takes the time (Now, orvex.h: the turn's steady and
// wall time) from its caller, the loop, so it is tested in process with any
// clock; none reads a clock itself.
//
// The silence mail's outage outlives a restart: while it lasts, a small
// file in the working directory (silence_file) says since when, written
// whole (a temporary, then renamed) when the silence mail goes out and
// removed when the return is mailed. A guard that starts and finds it takes
// the outage over: no second silence mail, and its first report mails the
// return. A guard that never goes silent writes nothing.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_LINK_H
#define ORVEX_LINK_H

#include "orvex/orvex.h"

#include <chrono>
#include <ctime>
#include <string>

using steady = std::chrono::steady_clock;

const int retry_max_seconds = 30;

struct LinkWatch {
    int fd = -1; // -1 while the link is lost
    steady::time_point lost_at;
    steady::time_point next_try;      // of the reopen while lost
    int retry_seconds = 1;            // the wait before next_try
    std::string reopen_error;         // why the last reopen failed, as said; "" until one did
    std::string lost_reason;          // why the link was last lost, as said
    time_t since_wall = 0;            // when the link came up or was lost, on the calendar
    steady::time_point last_report;   // start-up until the first one
    time_t last_report_wall = 0;      // 0: none since start-up
    bool silent = false;              // the silence mail went out
    time_t outage_wall = 0;           // when that outage began: its last report, or the start
    const char *state_file = nullptr; // where the outage is kept; null: nowhere
    // Lines dropped for a zero byte in them (LineBuffer), as status shows
    // them, and the spell of them that was said and not yet ended.
    long line_errors = 0;
    time_t last_line_error_wall = 0; // 0: none since start-up
    steady::time_point last_line_error;
    bool line_errors_said = false;
    long line_errors_before = 0; // the count when the spell began
};

// A spell of dropped lines ends with the first report that comes this long
// after the last of them: a wire that breaks now and then is one spell.
const int line_errors_quiet_seconds = 10;

// The file that keeps the silence mail's outage across restarts.
extern const char silence_file[];

// `t` in local time, as strftime writes it with `format`: the times that
// mails, the log, the status, the hush and the summary show; "?" for a time
// that has no local form or a text that does not fit.
std::string local_time(time_t t, const char *format);

// A watch on the open link `fd`, no report yet since `now` (start-up); with
// `fd` -1 the link is lost from `now`, its first reopen a second later.
LinkWatch link_watch(int fd, const Now &now);

// What poll() said of the link (its revents): 1 when it wants a read, 0 when
// nothing happened, -1 with errno when the device reports a failure.
int link_event(short revents);

// The link ended or failed for `reason`: said, closed, the half line in `rx`
// dropped, the first reopen one second from `now`.
void link_lost(LinkWatch &w, LineBuffer &rx, const char *reason, const Now &now);

// A reopen at `now` gave `fd` (-1: it failed, for `reason`): back, said with
// the time it was away (since_wall: the loss's plus those seconds, the
// summary's end of it); or the next try after twice the wait, at most
// retry_max_seconds, the reason said when it is not the one said last.
void link_reopened(LinkWatch &w, int fd, const std::string &reason, const Now &now);

// Whether a reopen is due at `now`.
bool link_retry_due(const LinkWatch &w, steady::time_point now);

// Takes over an outage whose silence mail a guard before this one sent, as
// w.state_file says (none: nothing changes). A file that cannot be read as
// one is said on standard error and removed.
void link_restore(LinkWatch &w, const Now &now);

// Takes the count of dropped lines from `rx` after a read at `now`. A spell
// of them is said once, when it begins, and once more, with how many lines
// it dropped, at the first report line_errors_quiet_seconds or more after
// its last.
void link_line_errors(LinkWatch &w, const LineBuffer &rx, const Now &now);

// A recognised report came at `now`: after a silence mail, the restored
// mail goes out.
void report_seen(LinkWatch &w, const CONF &conf, const Actions &act, const Now &now);

// The silence alarm, once per outage, when it is due at `now`.
void check_silence(LinkWatch &w, const CONF &conf, const Options &options, const Actions &act,
                   const Now &now);

// Milliseconds from `now` until the link watch must look again (a reopen,
// the silence alarm), 0 when due, -1 when nothing is due.
int link_next_ms(const LinkWatch &w, const Options &options, steady::time_point now);

#endif
