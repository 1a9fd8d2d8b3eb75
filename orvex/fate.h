// fate: what became of each mail, as pigeon reports it, and when the guard
// starts a delivery pass.
//
// Principles of operation: every pigeon the guard starts writes its report
// lines (pigeon/pigeon.h: queued, delivered, waiting, held, refused, ...,
// left) into a pipe of its own, which the loop reads without waiting
// (mail.cpp) and hands here line by line. From them the guard keeps what
// `orvexctl status` shows (delivered, waiting, held, refused, the last
// answer), says each change once in the journal (a held account once, and
// once a day while it lasts), puts it on the watch stream, tells the
// channels that can still reach a person (a hook: MQTT and push while they
// live in the guard), and answers whoever waits for a mail by its ID (the
// test). A mail the guard queued is retried by a delivery pass, `pigeon -q`,
// that the guard starts: at its start (a spool left from before a restart or
// a power cut, at once, whatever the back-off), on SIGHUP (systemctl reload:
// at once), and when pigeon's last `left` line says the next try is due.
// Without module mail pigeon hands each mail to sendmail and only says so:
// delivery not confirmed.
//
// No clock is read here: the times come from the loop's turn.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_FATE_H
#define ORVEX_FATE_H

#include "orvex/orvex.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

// What the guard knows of its mails, for status and the stream.
struct MailFates {
    bool confirmed = false; // module mail: pigeon says what the server answered
    std::string server;     // its host ("" without module mail)
    int delivered = 0;      // since the start (sendmail: handed to it)
    time_t last_at = 0;     // when the last was delivered (handed)
    std::string answer;     // the server's answer to it
    int waiting = 0;        // mails in the spool, as pigeon last counted them
    enum State { clear, waiting_state, held } state = clear;
    std::string said;    // waiting, held: why, naming the server
    time_t since = 0;    // when the state began
    time_t next_try = 0; // when the next try is due (0: not known)
    int refused = 0;     // recipients or messages refused since the start
    std::string refusal; // the last one: "cook@example.org: 550 5.1.1 ..."
    int dropped = 0;     // mails the spool's bound dropped
};

const MailFates &mail_fates();
bool mail_held();

// What a waiter hears of its mail: each change as it comes; `final` when
// nothing more will come (delivered, refused, held, dropped, not sent).
struct MailNews {
    bool final = false;
    bool ok = false;  // final: the mail reached every recipient (or sendmail has it)
    std::string said; // for a person: "accepted by smtp.example.org: 250 ..."
};
using MailWaiter = std::function<void(const MailNews &news)>;

// The guard starts at `now` with `options`: whether pigeon speaks SMTP, to
// which server; with module mail a pass is due at once (and forced).
void fate_start(const Options &options, const Now &now);

// A report line of a pigeon the guard started. `waiter` is that mail's
// (null: none, or a pass); a `queued` line takes it over (moved out), so
// that the mail's later lines reach it from whichever pigeon reports them.
// Returns what the line was, as far as its pigeon's end matters: a mail
// queued (its exit status then says nothing more of it), handed to
// sendmail (or sent straight, unqueued: counted, its waiter told), or the
// count of what is left (a pass that said it ended well).
enum class FateLine { other, queued, handed, left };
FateLine fate_line(const std::string &line, MailWaiter *waiter, const Now &now);
// A pass (`pigeon -q`) ended, with its exit status (-1: killed at its
// time-out; fate_not_started: it could not be started); one that said no
// `left` is tried again in a minute, said once until one ends well.
const int fate_not_started = -2;
void fate_pass_ended(int status, bool said_left, const Now &now);
// A mail was handed over through sendmail (its pigeon ended well, without
// the spool): counted, delivery not confirmed.
void fate_handed(const Now &now);

// SIGHUP: try every mail at once.
void fate_reload(const Now &now);

// Whether a pass is due at `now` (and whether at once, whatever the
// back-off), and milliseconds until one is (-1: none).
bool fate_pass_due(std::chrono::steady_clock::time_point now, bool &forced);
int fate_next_ms(std::chrono::steady_clock::time_point now);
// The pass is started: nothing is due until it reports.
void fate_pass_started();

// Told once when the account is refused (held) and once when mail goes out
// again, with the words for a person: the channels that can still reach
// one (MQTT's alert topic, push) say it at once. Null: nobody.
extern std::function<void(bool refused, const std::string &text)> mail_refused_hook;

// The status answer's "mail" object (orvexctl(1) gives its fields). An
// object, not its text: one more dump of the answer for nothing, which the
// status answer under a shortage of descriptors does not need either.
nlohmann::json fate_json();

// For tests: everything back to a guard's start.
void fate_reset();

#endif
