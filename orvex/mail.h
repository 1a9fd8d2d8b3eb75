// mail: the daemon's mails under way and waiting, for the monitor loop.
//
// send_mail (orvex.h) logs the command line and starts the mail command
// at once when a slot is free; otherwise the mail waits in a queue in memory
// and starts when a command ends. Each pigeon gets a report pipe of its own
// as descriptor 3 (PIGEON_REPORT_FD), whose lines go to fate.h as they come;
// the delivery pass (`pigeon -q`) that fate.h asks for runs in a slot of its
// own. The loop watches the commands under way through these. Private to
// the daemon (orvex/).
#ifndef ORVEX_MAIL_H
#define ORVEX_MAIL_H

#include "child/child.h"
#include "orvex/fate.h"
#include "orvex/orvex.h"

#include <functional>
#include <poll.h>
#include <string>

// At most this many mail commands run at once.
const int mails_max = 4;
// At most this many mails wait for a free slot; one more is not sent.
const int mail_queue_max = 256;

// The loop's slots for the commands: mail_slots entries.
const int mail_slots = 2 * (mails_max + 1);

// Fills `fds` (mail_slots entries) with the pidfds of the mails under way
// and of the pass (POLLIN: ended), then their report pipes (POLLIN: lines);
// a slot without one gets fd -1.
void mail_pollfds(struct pollfd *fds);

// The loop's time of the turn, read after poll(): what the mails sent
// during the turn count on (the day of mails_today, the retry of a failed
// spawn). The time-out of a command is set by child_start (child.h), which
// keeps the deadlines of the programs it starts on its own clock, the
// steady clock this takes.
void mail_turn(const Now &now);

// Milliseconds from `now` until the first mail under way (or the pass)
// reaches its time-out, a failed spawn is tried again, or a pass is due (0:
// due), or -1 when none runs or waits.
int mail_next_ms(child_clock::time_point now);

// At `now` (which it takes as the turn's, as mail_turn does): reads what
// each pigeon reported, reaps the mails that have ended and kills those past
// the time-out, writing a line to the log for each that did not go out (one
// that pigeon said was queued did go out, into the spool); then starts the
// pass when one is due and waiting mails in the slots that came free. `fds`:
// the slots mail_pollfds filled, after poll() (null: each mail is asked).
void mail_collect(const struct pollfd *fds, const Now &now);

// send_mail, and `done` told what becomes of the mail (fate.h's MailNews):
// through the spool, each change until the server took it, refused it or
// the account is held; through sendmail (or a command that reports
// nothing), once, when its command ended (ok when it exited 0: "handed to
// the transport"); and at once, final and not ok, with the log's reason
// after its "mail " ("not sent: pigeon exited with status 75"), when its
// command failed before it queued the mail, was killed at the time-out,
// could not start, or found the queue full.
int send_mail_then(const std::string &to, const std::string &text, const char *subject,
                   MailWaiter done);

// Told of each mail that does not go out, with the log's reason after its
// "mail " ("not sent: ..."), for the summary; null: nobody.
extern std::function<void(const std::string &why)> mail_unsent;

// How many mails run and how many wait.
int mails_running();
int mails_waiting();

// The mails of the current day (local time): started, and those that did
// not go out (their command failed, was killed, could not start, or found
// the queue full).
struct MailDay {
    int started = 0;
    int failed = 0;
};
MailDay mails_today();

// How a mail command is started: child_start; a test may put a spawn that
// fails in its place. A spawn that fails with EAGAIN or ENOMEM leaves the
// mail and those after it waiting, tried again after 1 s, doubling to 30 s;
// any other failure is that mail's alone, which is not sent.
extern int (*mail_spawn)(Child &child, const std::vector<std::string> &argv,
                         const ChildSetup &setup, std::chrono::milliseconds timeout);

// The guard stops: the mails still waiting are not sent, and the log says
// how many ("mail not sent: N mails were waiting when the guard stopped").
void mail_stop();

// Waits until every mail started or waiting has ended (or was killed at its
// time-out) and reaps them. For callers without the monitor loop (tests,
// benchmarks): it blocks, and reads the clocks itself.
void mail_wait_all();

#endif
