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
// Exit status, for scripts and monitoring tools: 0 the kitchen is watched;
// 1 no guard runs there; 2 a guard runs but is blind (its link is lost, or
// the node has fallen silent); 3 it cannot tell (no right to ask, an answer
// it cannot read); 64 bad usage.
#ifndef ORVEX_CTL_H
#define ORVEX_CTL_H

#include <string>

enum {
    CTL_WATCHED = 0,
    CTL_NOT_RUNNING = 1,
    CTL_BLIND = 2,
    CTL_UNKNOWN = 3,
    CTL_USAGE = 64,
};

// The exit status an answer means: CTL_WATCHED, CTL_BLIND, or CTL_UNKNOWN
// when it is no answer of a guard.
int ctl_verdict(const std::string &answer);

// The answer for a person, line by line; "" when it is no answer of a guard.
std::string ctl_format(const std::string &answer);

// Asks the guard in `dir`: fills `answer` and returns 0, or returns
// CTL_NOT_RUNNING or CTL_UNKNOWN with `error` saying why.
int ctl_ask(const std::string &dir, std::string &answer, std::string &error);

// The program. Returns the exit status.
int ctl_main(int argc, const char *const argv[]);

#endif
