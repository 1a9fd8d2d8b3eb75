// status: what `orvexctl status` asks the running guard.
//
// Principles of operation: the monitor listens on a Unix socket in its
// working directory, orvex.sock, mode 0600 (its user and root). Each
// connection gets one JSON object with the guard's state and is closed;
// nothing is written to disk, so an SD card sees no write for it. The
// answer is made in the loop's turn, without blocking (a client that does
// not read gets what fits in the socket's buffer: all of it). A turn
// answers status_per_turn connections at most, after the link has had its
// turn, so a flood of them costs each turn a bounded slice and never the
// readings. When accept fails (out of descriptors: it would fail again at
// once, the listener staying readable), that is said once and the slot
// rests status_rest_ms out of poll() between tries; the first answer after
// it is said too.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_STATUS_H
#define ORVEX_STATUS_H

#include "orvex/link.h"
#include "orvex/orvex.h"

#include <chrono>
#include <ctime>
#include <string>

// The socket's name in the working directory.
extern const char status_socket[];

// Listens on `path` (a stale socket of a killed guard is replaced; we hold
// the directory's lock). Returns the descriptor, or -1 after a message: the
// guard runs on without it.
int status_listen(const char *path);

// A reading of `kind` came at `wall`; the answer shows it as the log does.
void status_reading(const Kind &kind, float value, time_t wall);
// A danger report came at `wall`.
void status_danger(time_t wall);

// The guard's state as one JSON object (see orvexctl for what it holds);
// "heartbeat" and "push" only when HEARTBEAT and PUSH are set.
// `now`: the loop's time of the turn.
std::string status_json(const LinkWatch &w, const CONF &conf, const Options &options,
                        const Now &now);

// How many connections one turn answers at most; more wait for the next.
const int status_per_turn = 4;
// How long the slot rests after accept failed.
const int status_rest_ms = 1000;

// The status slot of the loop.
struct StatusSlot {
    int listener = -1;                // -1: no socket (it could not be made)
    bool failing = false;             // an accept failure was said, its end not yet
    steady::time_point resting_until; // while failing: out of poll() until then
};

// The descriptor for poll() at `now`: the listener, or -1 while it rests.
int status_pollfd(const StatusSlot &s, steady::time_point now);

// Milliseconds from `now` until the rest ends, -1 when it does not rest.
int status_next_ms(const StatusSlot &s, steady::time_point now);

// Answers the connections waiting on the listener, status_per_turn at most,
// with the state at `now`.
void status_serve(StatusSlot &s, const LinkWatch &w, const CONF &conf, const Options &options,
                  const Now &now);

#endif
