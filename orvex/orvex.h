// orvex: the kitchen-guard monitor's records and routines.
//
// Principles of operation: start-up (main) loads CONF from "orvex.conf",
// fills DATA, sends standard output to "orvex.log" and enters loop(), which
// never returns. loop() first sets up the three shared window flags and forks
// the window timer, which raises all of them every DATA._time seconds. Then it
// sleeps until the serial link has bytes, assembles lines in a LineBuffer and
// hands each complete line to process_line(), which parses the reports, stores
// the readings in DATA, logs them on standard output and applies the alarm
// rules:
//
// - Threshold rule (room temperature, CO, CO2): a reading at or above its
//   threshold is counted and warned about; every second one is a trigger. The
//   first trigger of a quantity mails at once; a later one mails only when the
//   timer has raised that quantity's window flag, which the mail lowers.
// - Danger rule: every "Kitchen danger" report is logged, and each one after
//   the first mails.
//
// Mails go out through send_mail(), which runs the mail command `pigeon`.
//
// The loop also watches the link itself. A link that ends or fails is said
// on standard error, closed and opened again (1 s, doubling to 30 s between
// tries) until it is back; and when no report has been recognised for
// Options.silence_seconds, one mail says that the kitchen is no longer
// watched, and the next report mails that it is again.
//
// Return conventions: routines that can fail return 0 on success and a
// non-zero value on failure, after a perror-style report on standard error.
#ifndef ORVEX_ORVEX_H
#define ORVEX_ORVEX_H

#include "mqtt/mqtt.h"

#include <functional>
#include <pthread.h>
#include <string>
#include <sys/types.h>

// Names: CONF and DATA with their fields, mutex, createSharedMemory,
// send_mail, redirect_stdout_to_file, loop and receivedString are fixed from
// outside (the contract this daemon keeps): do not tidy them. Types of our
// own are CamelCase (Options, LineBuffer).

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

// Settings of ours beyond the four values of CONF (optional keys of
// "orvex.conf").
struct Options {
    MqttSettings mqtt;                  // module "mqtt"; no HOST: off
    int silence_seconds = 60;           // SILENCE: mail after this long without a report; 0: never
    const char *log_file = "orvex.log"; // reopened on SIGHUP
};

// Line assembly state: the bytes of the current line and where the next one
// goes. A line feed ends the line; a line that outgrows the buffer restarts
// from its beginning.
struct LineBuffer {
    char receivedString[1024];
    int index;
};

// The one lock, shared by the monitor and the window timer; it guards every
// use of the window flags. Set by create_mutex(); null before.
extern pthread_mutex_t *mutex;

// The subject of every alarm mail.
extern const char alarm_subject[];

// Refuses to be a second guard: returns 1 after "orvex: already running
// (pid N)" on standard error when a guard holds the window flags of this IPC
// namespace or the lock on `pid_file` (in the working directory), else takes
// that lock for the life of the process, writes our pid there and returns 0.
int claim_guard(const char *pid_file);

// Opens the serial device and claims it for us alone (serialLock). Returns
// the descriptor, or -1 with errno; EAGAIN: another process holds it, whose
// pid is then in `*holder`.
int claim_device(pid_t *holder);

// Gets the three window flags (createSharedMemory with keys 1, 2 and 3) into
// `data` and lowers them.
void window_flags(DATA &data);

// Opens `filename` for appending (created 0644 less the umask, never
// truncated) and puts it on standard output. Returns 0, or 1 after a report
// labelled "open" or "dup2"; standard output is then unchanged. Returns 2,
// after a report that names the file, when it is a symbolic link, not a
// regular file or not ours: start-up must then stop.
int redirect_stdout_to_file(const char *filename);

// Checks the configuration file before it is read: returns 1 after a report
// that names it when it is not a regular file (a FIFO would hang the start)
// or when its group or others may write it; 0 otherwise (also when it cannot
// be opened: the reader says so).
int check_conf_file(const char *name);

// Creates `mutex` in anonymous memory shared with later children, with the
// process-shared and robust attributes. Returns 0, or 1 after a labelled report.
int create_mutex();

// Take and release `mutex`. A lock whose holder died is taken over and made
// consistent, so a killed process never freezes the other one.
void lock_mutex();
void unlock_mutex();

// Fixed from outside, as are send_mail, redirect_stdout_to_file and loop.
// Returns the attached System V segment for `key`, of at least `size` bytes,
// created with permissions 0600 when absent. An existing segment of ours with
// wider permissions is narrowed to 0600. Does not return on failure: reports
// with the label "shmget", "shmctl" or "shmat", or names the key of a segment
// that belongs to another user, and ends the process with exit status 1.
int *createSharedMemory(key_t key, size_t size);

// Logs the command line, then starts `pigeon -r mail -s subject -t string`
// (found through PATH, no shell, each value one argument, in a process group
// of its own, with default signal dispositions and only PATH, HOME, TZ, the
// locale and the PIGEON_* settings of our environment) and returns: the
// monitor loop reaps it when it ends. In the logged line each byte below
// 0x20 and 0x7f is written as \xHH; the command gets the texts unchanged.
// At most four commands run at once: a fifth waits for the oldest. A command
// still running after the build's mail time-out (mail_timeout_seconds, orvex/settings.h)
// is killed with what it started. A mail that did not go out is said on the
// log ("mail not sent: ..."); failures to start also on standard error. The
// result is always 0.
int send_mail(const std::string &mail, const std::string &string, const char *subject);

// What the alarm rules call to send a mail; the daemon passes send_mail, a
// test may pass a recorder.
using MailAction =
    std::function<int(const std::string &mail, const std::string &string, const char *subject)>;

// Waits until every mail command started has ended (or was killed at its
// time-out) and reaps them. For callers without the monitor loop.
void mail_wait_all();

// Processes one complete line (without its line feed): the onboard, danger,
// room temperature, CO and CO2 checks in this order, each independently.
// Returns whether the line was a report of one of the five kinds (one that
// the log shows as a reading or a danger line). Mails go out through `mail`.
bool process_line(const char *line, CONF &conf, DATA &data, const MailAction &mail = send_mail);

// Takes one received byte (its low 8 bits) into `rx`, processing the line
// when the byte is a line feed. `rx` starts zeroed. Returns what
// process_line returned for a line this byte completed, false otherwise.
bool receive_byte(LineBuffer &rx, int c, CONF &conf, DATA &data,
                  const MailAction &mail = send_mail);

// Takes `n` bytes read from the link, one by one as receive_byte does.
// Returns how many reports of the five kinds they completed.
int receive_block(LineBuffer &rx, const char *bytes, size_t n, CONF &conf, DATA &data,
                  const MailAction &mail = send_mail);

// The monitor loop on the serial descriptor `fd`: window set-up (the flags,
// unless window_flags() has got them already, and the timer), the word that
// start-up has succeeded, then reading the link and watching it as `options`
// say. SIGHUP reopens options.log_file on standard output, with the checks
// of redirect_stdout_to_file. Never returns; exits with status 1 when the
// set-up fails.
int loop(int fd, CONF &conf, DATA &data, const Options &options = Options());

#endif
