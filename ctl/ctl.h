// orvexctl: asks a running guard what it sees.
//
//     orvexctl status [--json] [DIR]
//     orvexctl test [--wait SECONDS] [DIR]
//     orvexctl hush [MINUTES | off] [DIR]
//
// Principles of operation: the guard answers on the Unix socket orvex.sock
// in its working directory (DIR; by default the current directory when it
// holds one, else /var/lib/orvex, the shipped unit's). The answer is one
// JSON object; orvexctl prints it for a person, or as it came with --json.
// Status reads, and changes nothing.
//
// test and hush send the guard one request line after the connect
// ("test\n", "test 120\n", "hush\n", "hush 10\n", "hush off\n"; status sends
// none) and get one JSON object back, the answer to a request (a test's
// comes after a line per change of a channel's state while it waits,
// {"request":"test","progress":{"channel":"push","said":"..."}}):
//
//     {"request": "test" | "hush" | "hush off" | the line not understood,
//      "ok": true when it was done,
//      "said": what the guard did or why it refused, for a person,
//      "channels": [{"channel": "mail", "ok": true,
//                    "said": "accepted by smtp.example.org: 250 ..."}, ...]   (test only)
//      "until": "2026-12-20T18:42:00+0100" or null               (hush only)}
//
// A test is answered once every channel configured has given its verdict
// (the mail: the server took it; through sendmail, pigeon's exit), or
// after its wait (30 s, --wait SECONDS), each channel's state said as it
// changes meanwhile. test exits 0 when every channel took the alert, 1 when
// one did not or had no verdict in time, or the guard refused the test (at
// most one per 10 s); hush exits 0, or 64
// when the guard refused it (longer than its HUSH_MAX_MINUTES). Both give
// status's exit statuses when no guard runs (1) or it cannot tell (3).
//
// It believes only a guard: the socket must belong to root, to the caller,
// or to the owner of DIR (the guard's user: the unit's state directory is
// the service user's, and a guard started by hand runs as the owner of its
// directory), and the process that listens on it must run as the socket's
// owner or as root. The answer may take ctl_answer_seconds from connect to
// its end and hold ctl_answer_max bytes; anything else, and any answer that
// is not a guard's to the last field, is "cannot tell".
//
// Exit status, for scripts and monitoring tools: 0 the kitchen is watched;
// 1 no guard runs there; 2 a guard runs but does not watch as it should
// (its link is lost, the node has fallen silent, its window timer is
// missing, so repeated alerts would not be mailed, or its mail is held: the
// server refuses the account; or a channel it is configured for is off: a
// heartbeat or push whose secret stood where others may read it); 3 it
// cannot tell (no right to ask, a socket or an answer it does not believe);
// 64 bad usage.
#ifndef ORVEX_CTL_H
#define ORVEX_CTL_H

#include "kinds/kinds.h"

#include <cstddef>
#include <functional>
#include <string>

enum {
    CTL_WATCHED = 0,
    CTL_NOT_RUNNING = 1,
    CTL_BLIND = 2,
    CTL_UNKNOWN = 3,
    CTL_USAGE = 64,
};

// A guard's answer is a few kilobytes; more is no guard's.
const size_t ctl_answer_max = 64 * 1024;
// A guard answers within its turn; the whole exchange, connect included,
// gets this long, however the bytes trickle.
const int ctl_answer_seconds = 5;

// The exit status an answer means: CTL_WATCHED, CTL_BLIND, or CTL_UNKNOWN
// when it is no answer of a guard (any field missing or of the wrong type).
int ctl_verdict(const std::string &answer);

// The answer for a person, line by line; "" when it is no answer of a guard.
std::string ctl_format(const std::string &answer);

// The same with the labels of a table of kinds of the caller's (a test's).
std::string ctl_format(const std::string &answer, const Kinds &kinds);

// Asks the guard in `dir`: fills `answer` and returns 0, or returns
// CTL_NOT_RUNNING or CTL_UNKNOWN with `error` saying why.
int ctl_ask(const std::string &dir, std::string &answer, std::string &error);

// The program. Returns the exit status.
int ctl_main(int argc, const char *const argv[]);

// How long orvexctl test waits for the guard's verdicts unless told
// (--wait), and the margin it adds for the exchange itself.
const int ctl_test_wait_seconds = 30;
const int ctl_test_margin_seconds = 15;

// ctl_ask with a request: sends `request` (one line) after the checks and
// waits `seconds` for the whole exchange; the same checks and results.
// `on_line`, when given, is told each line of the answer as it comes.
int ctl_ask(const std::string &dir, std::string &answer, std::string &error,
            const std::string &request, int seconds,
            const std::function<void(const std::string &line)> &on_line = nullptr);

// A request's answer for a person: the exit status it means (see above),
// the lines for standard output (test: one per channel, "mail: accepted by
// smtp.example.org: 250 ..."; hush: what the guard did) and for standard
// error (a refusal, or why it is no answer of a guard to `request`:
// CTL_UNKNOWN). `request` is the line sent, without its line feed ("test",
// "test 120", "hush 10"); of a test's lines the last is its answer.
int ctl_request_verdict(const std::string &request, const std::string &answer, std::string &out,
                        std::string &err);

// A test's progress line, for a person ("push: HOST answered 503, trying
// again; waiting up to 30 s"), or "" when it is none.
std::string ctl_progress_line(const std::string &line);

// The commands (argv as ctl_main's). Return the exit status.
int ctl_test_main(int argc, const char *const argv[]);
int ctl_hush_main(int argc, const char *const argv[]);

#endif
