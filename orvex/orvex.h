// orvex: the kitchen-guard monitor's records and routines.
//
// Principles of operation: start-up (main) loads CONF from "orvex.conf",
// fills DATA, sends standard output to "orvex.log" and enters loop(), which
// never returns. loop() first sets up the three shared window flags and forks
// the window timer, which raises all of them every DATA._time seconds. Then it
// sleeps until the serial link has bytes, assembles lines in a LineBuffer and
// hands each complete line to process_line(), which parses the reports, stores
// the readings in DATA, logs them and applies the alarm rules:
//
// - Threshold rule (room temperature, CO, CO2): a reading at or above its
//   threshold is counted and warned about; every second one is a trigger. The
//   first trigger of a quantity mails at once; a later one mails only when the
//   timer has raised that quantity's window flag, which the mail lowers.
// - Danger rule: every "Kitchen danger" report is logged, and each one after
//   the first mails.
//
// Every side effect of a report (a log line, a mail, a line of the watch
// stream) goes through the Actions that loop() wires once and passes in;
// mails go out through send_mail(), which runs the mail command `pigeon`.
// The guard is one thread and talks to no network: MQTT, push messages and
// the heartbeat are orvex-bridge's, a client of the watch stream. No
// handler of the loop blocks: a mail that finds every slot taken waits in a
// queue, a lost link is retried on a deadline, a stalled window timer is
// replaced, a stream client that falls behind is dropped.
// The loop reads the clocks once per turn, after poll(), and hands that
// time (Now) to every handler.
//
// Which file holds what (private headers beside them serve the tests):
//   main.cpp     start-up, in its order
//   conf.cpp     the configuration: opened once, checked, loaded (conf.h)
//   keys.cpp     the table of the keys orvex knows, the nearest one to a typo (conf.h)
//   logfile.cpp  orvex.log: the checks, reopening, whole-line checked writes (logfile.h)
//   guard.cpp    one guard per link: the pid file lock, the device claim (guard.h)
//   window.cpp   the window flags and `mutex` (window.h)
//   timer.cpp    the window timer and the monitor's watch on it (window.h)
//   report.cpp   line assembly, process_line, the kinds bound to DATA and CONF (rules.h)
//   rules.cpp    the threshold and danger rules (rules.h)
//   policy.cpp   the opt-in all-clear mails and danger-mail limit (policy.h)
//   link.cpp     link loss, reopening, the silence alarm (link.h)
//   loop.cpp     the event loop: one poll(), named slots, the deadlines, the
//                one clock reading per turn, the daemon's actions
//   mail.cpp     send_mail, the mails under way and the queue (mail.h)
//   fate.cpp     what became of each mail, as pigeon reports it; the passes (fate.h)
//   notify.cpp   the starter's wait, systemd's readiness and watchdog (notify.h)
//   status.cpp   the state that orvexctl status asks for, on orvex.sock, and the
//                request line a connection may send first (status.h)
//   requests.cpp orvexctl test and hush: a request line and its answer (requests.h)
//   hush.cpp     the hush's rules, with the clock given (hush.h)
//   summary.cpp  the summary mail's period, record and text (summary.h)
//   summary_guard.cpp the summary in the running guard: load, due, mail, keep (summary.h)
//   channels.cpp the network channels as the bridge is given them (channels.h)
//   watch.cpp    the watch stream on orvex.sock, for orvex-web and orvex-bridge (watch.h)
//   peers.cpp    the board's registry of guards: what each shares (peers.h)
//
// Return conventions: routines that can fail return 0 on success and a
// non-zero value on failure, after a perror-style report on standard error.
#ifndef ORVEX_ORVEX_H
#define ORVEX_ORVEX_H

#include "http/http.h"
#include "kinds/kinds.h"
#include "mqtt/mqtt.h"
#include "orvex/summary.h"
#include "pigeon/pigeon.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/types.h>

// Names: CONF and DATA with their fields, mutex, createSharedMemory,
// send_mail, redirect_stdout_to_file, loop and receivedString are fixed from
// outside (the contract this daemon keeps): do not tidy them. Types of our
// own are CamelCase (Options, LineBuffer, Actions).

// The four configuration values, each as "orvex.conf" gives it. The
// thresholds stay text; they are converted each time a reading is compared.
// Fixed from outside, fields included.
struct CONF {
    std::string mail;        // MAIL: address for every alert mail
    std::string temperature; // TEMPERATURE: room temperature threshold, °C
    std::string co;          // CO: CO threshold, ppm
    std::string co2;         // CO2: CO2 threshold, ppm
};

// The monitor's state. Counters (_num) count qualifying readings toward the
// next trigger; first-alert flags (_1st) stay 1 until the first alert mail of
// their quantity; the _shm pointers reach the shared window flags. Fixed from
// outside, fields included. The fields are named after the node's parts:
// ds18b20 the room probe (a DS18B20 thermometer), rp2040 the node's own
// controller (an RP2040, whose onboard temperature it reports), ch4 the gas
// sensor behind the danger report. rp2040_num is counted and never read;
// ch4 and ch4_1st are set and never read.
struct DATA {
    float ds18b20 = 0;  // last room temperature, °C
    float ch4 = 0;      // set to 1 by a danger report
    float rp2040 = 0;   // last onboard temperature of the node, °C
    float rp2040_f = 0; // the same in °F
    float co = 0;       // last CO concentration, ppm
    float co2 = 0;      // last CO2 concentration, ppm
    int ds18b20_num = 0;
    int ch4_num = 0; // danger reports: 0 before the first one, 1 after it
    int rp2040_num = 0;
    int co_num = 0;
    int co2_num = 0;
    int *ds18b20_shm = nullptr;
    int *co_shm = nullptr;
    int *co2_shm = nullptr;
    int ds18b20_1st = 1;
    int ch4_1st = 1;
    int co_1st = 1;
    int co2_1st = 1;
    int _time = 180; // alert window length, seconds
};

// The opt-in rules' settings (policy.h), filled by the configuration loader.
struct PolicySettings {
    bool all_clear = false;        // ALL_CLEAR: mail when a quantity is back to normal
    int all_clear_readings = 10;   // ALL_CLEAR_READINGS: readings below in a row that say so
    int danger_clear_seconds = 60; // SILENCE, or 60 when it is 0
    int danger_mails_per_hour = 0; // DANGER_MAILS_PER_HOUR: at most so many; 0: no limit
};

// Settings of ours beyond the four values of CONF (optional keys of
// "orvex.conf").
struct Options {
    MqttSettings mqtt; // module "mqtt"; no HOST: off
    // Module "mail": pigeon speaks SMTP itself through its spool, and the
    // guard learns each mail's fate (fate.h); without it (on false) pigeon
    // hands each mail to sendmail: delivery not confirmed.
    MailSettings mail;
    // HEARTBEAT and HEARTBEAT_SECONDS; PUSH and its token (PUSH_TOKEN_FILE
    // or the credential push-token): the HTTP channels, off without a URL,
    // or with their `off` said when the URL stood where others may read it.
    HeartbeatSettings heartbeat;
    PushSettings push;
    // Started by systemd (NOTIFY_SOCKET or INVOCATION_ID), set before the
    // configuration is loaded: the unit's user reads no file of root's, so
    // a secret's way out is its credential alone.
    bool managed = false;
    int silence_seconds = 60; // SILENCE: mail after this long without a report; 0: never
    // NAME, or the instance of a template unit (ORVEX_INSTANCE): which
    // kitchen this guard watches when there are several; "" for the one
    // guard of a board, whose mails stay exactly as they always were.
    std::string kitchen;
    const char *log_file = "orvex.log"; // reopened on SIGHUP
    // Opt-in rules (policy.h), as the configuration sets them; without
    // them the specified rules alone.
    PolicySettings policy;
    // `orvexctl hush` (hush.h): HUSH_MAX_MINUTES, HUSH_OVERRIDE.
    int hush_max_minutes = 10;
    double hush_override = 2;
    // SUMMARY and SUMMARY_AT as written, and what they say (summary.h).
    std::string summary_period, summary_at;
    SummarySettings summary;
};

// Line assembly state: the bytes of the current line and where the next one
// goes. A line feed ends the line; a line that outgrows the buffer restarts
// from its beginning. A line in which a zero byte came (the node sends none:
// the driver gives one for a break, a framing or a parity error) is no
// reading: it is dropped at its line feed and counted, while its bytes
// count toward the buffer's as any others do; only a danger report before
// its first zero byte is still judged by the danger rule.
struct LineBuffer {
    char receivedString[1024];
    int index;
    bool zero;                 // a zero byte came since the last line feed
    long dropped;              // lines dropped for one since the start
    long dropped_since_report; // of those, since the last report of the five kinds
};

// What a mail says, as the rule that sends it knows: the alarm's subject is
// one for a danger report and a threshold, but a push tells them apart
// (a danger report goes through a phone's Do Not Disturb).
enum class Alert { danger, threshold, silence, restored, all_clear, test };

// What the alarm rules call to send a mail: send_mail, or a recorder in a test.
using MailAction = std::function<int(const std::string &mail, const std::string &string,
                                     const char *subject, Alert alert)>;

// The time of one turn of the loop, read once after poll() on both clocks:
// every handler of the turn takes it from there, so each is tested in
// process with any time. `steady` measures waits and deadlines; `wall` is
// the same moment on the calendar, for what a person reads; `wall_ns` the
// nanoseconds past `wall`, for the watch stream's times (watch.h).
struct Now {
    std::chrono::steady_clock::time_point steady;
    time_t wall = 0;
    long wall_ns = 0;
};

// Every side effect of a report. loop() wires the daemon's once; a test
// passes recorders, so the rules need no process-wide state of their own.
struct Actions {
    // One whole log line, line feed included (a lone "\n" is the empty line).
    std::function<void(const char *line)> log;
    MailAction mail;
    // MQTT: a reading of a kind (kinds/kinds.h), formatted by whoever shows
    // it; a danger report; the link state (reports come, or the silence
    // alarm fired) and when that began on the calendar (an outage at the
    // last report before it, kept across a restart; the return that many
    // seconds after it as the return's mail counts them).
    std::function<void(const Kind &kind, float value)> reading;
    std::function<void()> danger;
    std::function<void(bool up, time_t since)> link;
    // The lock over the window flags, which the timer raises from its own
    // process: lock_mutex and unlock_mutex (window.h) in the daemon. lock
    // returns whether it holds the lock; the flags are used either way.
    std::function<bool()> lock;
    std::function<void()> unlock;
    // Asked before each threshold mail (never a danger or silence mail):
    // true holds it back, as a hush does (hush.h). Null: nothing is held.
    std::function<bool(const Kind &kind, float reading, float threshold)> hold;
    // Asked of every reading at or above its threshold, before it is
    // counted: true sends a mail that `hold` held back, now, with this
    // reading's line (a reading far past its limit breaks through the hush).
    // Null: nothing is ever owed.
    std::function<bool(const Kind &kind, float reading, float threshold)> release;
};

// Formats one log line as printf does (at most 255 bytes: every line of the
// rules is short) and hands it to act.log.
void log_line(const Actions &act, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The daemon's actions, wired in this one place, which loop() calls once:
// the checked log writer (logfile.h); send_mail followed by the mail's MQTT
// alert and its push message (channels.h), each subject naming
// options.kitchen when there is one; the
// readings and danger reports to orvexctl status (at turn->wall, the loop's
// time of the turn) and to MQTT (silent while off); lock_mutex and
// unlock_mutex.
// With `requests` (requests.h), each threshold mail first asks its hush
// (act.hold), each qualifying reading whether it sends a held mail
// (act.release), and the lines they give go to the log.
// With `summary`, the readings, alert mails, danger reports and the
// silence alarm are kept for the summary mail too.
struct Requests;
Actions daemon_actions(const Options &options, const Now *turn, Requests *requests = nullptr,
                       Summary *summary = nullptr);

// The one lock, shared by the monitor and the window timer; it guards every
// use of the window flags. Set by create_mutex() (window.h); null before.
extern pthread_mutex_t *mutex;

// The subject of every alarm mail.
extern const char alarm_subject[];

// Fixed from outside, as are send_mail, redirect_stdout_to_file and loop.
// Returns the attached System V segment for `key`, of at least `size` bytes,
// created with permissions 0600 when absent. An existing segment of ours with
// wider permissions is narrowed to 0600. Does not return on failure: reports
// with the label "shmget", "shmctl" or "shmat", or names the key of a segment
// that belongs to another user, and ends the process with exit status 1.
int *createSharedMemory(key_t key, size_t size);

// Opens `filename` for appending (created 0644 less the umask, never
// truncated) and puts it on standard output. Returns 0, or 1 after a report
// labelled "open" or "dup2"; standard output is then unchanged. Returns 2,
// after a report that names the file, when it is a symbolic link, not a
// regular file or not ours. Start-up stops on either failure: a guard
// without its log is refused (a reopen on SIGHUP keeps the old file).
int redirect_stdout_to_file(const char *filename);

// Logs the command line, then starts `pigeon -r mail -s subject -t string`
// (found through PATH, no shell, each value one argument, in a process group
// of its own, with default signal dispositions, no descriptor of ours but
// the standard three and its report pipe as descriptor 3 (fate.h), and only
// PATH, HOME, TZ, the locale, the PIGEON_* settings and CREDENTIALS_DIRECTORY
// of our environment, with PIGEON_REPORT_FD and PIGEON_TIMEOUT of ours) and
// returns: the monitor loop reads its report and reaps it when it ends. In the logged line each
// byte below 0x20 and 0x7f is written as \xHH; the command gets the texts unchanged. At most
// mails_max (mail.h) commands run at once; a further mail waits in a queue of mail_queue_max and
// starts when one ends, and a mail that finds the queue full is not sent ("mail not sent: N mails
// wait already"). A command still running after the build's mail time-out is killed with what it
// started. A mail that did not go out is said on the log ("mail not sent: ..."); failures to start
// also on standard error. The result is always 0.
int send_mail(const std::string &mail, const std::string &string, const char *subject);

// The opt-in rules' state (policy.h); null where only the specified rules run.
struct Policy;

// Processes one complete line (without its line feed): the onboard, danger,
// room temperature, CO and CO2 checks in this order, each independently;
// then `policy`, when there is one, is told what the rules decided.
// Returns whether the line was a report of one of the five kinds (one that
// the log shows as a reading or a danger line).
bool process_line(const char *line, CONF &conf, DATA &data, const Actions &act, Policy *policy);

// What sscanf(line, pattern, first, second) returns and stores, for a
// kind's pattern (literal text, white space and "%f"); the line's numbers
// that are plain decimals are read without sscanf, every other line by it.
int scan_report(const char *line, const char *pattern, float *first, float *second);

// Takes one received byte (its low 8 bits) into `rx`, processing the line
// when the byte is a line feed (or dropping it, counted in `rx`, when a zero
// byte came in it: all but a danger report before that byte). `rx` starts
// zeroed. Returns whether a line this byte completed was a report of the
// five kinds (process_line's answer, or a danger report so kept).
bool receive_byte(LineBuffer &rx, int c, CONF &conf, DATA &data, const Actions &act,
                  Policy *policy);

// Takes `n` bytes read from the link, with the same lines, buffer and
// results as receive_byte given them one by one.
// Returns how many reports of the five kinds they completed.
int receive_block(LineBuffer &rx, const char *bytes, size_t n, CONF &conf, DATA &data,
                  const Actions &act, Policy *policy);

// The monitor loop on the serial descriptor `fd` (-1: not open yet, retried
// as a lost link): window set-up (the flags,
// unless window_flags() has got them already, and the timer), the word that
// start-up has succeeded, then reading the link and watching it as `options`
// say. SIGHUP reopens options.log_file on standard output, with the checks
// of redirect_stdout_to_file; SIGTERM ends the process by that signal, once
// the log has said how many waiting mails go unsent. Never returns; exits
// with status 1 when the set-up fails.
int loop(int fd, CONF &conf, DATA &data, const Options &options = Options());

#endif
