// orvexctl: asks a running guard what it sees.
//
//     orvexctl status [--json] [DIR]
//
// Principles of operation: the guard answers on the Unix socket orvex.sock
// in its working directory (DIR; by default the current directory when it
// holds one, else /var/lib/orvex, the shipped unit's). The answer is one
// JSON object; orvexctl prints it for a person, or as it came with --json.
// It reads, and changes nothing.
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
// (its link is lost, the node has fallen silent, or its window timer is
// missing, so repeated alerts would not be mailed); 3 it cannot tell (no
// right to ask, a socket or an answer it does not believe); 64 bad usage.
#ifndef ORVEX_CTL_H
#define ORVEX_CTL_H

#include "kinds/kinds.h"

#include <cstddef>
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

#endif
