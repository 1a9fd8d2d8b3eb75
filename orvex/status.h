// status: what `orvexctl status` asks the running guard.
//
// Principles of operation: the monitor listens on a Unix socket in its
// working directory, orvex.sock, mode 0600 (its user and root). A
// connection may first send one request line (requests.h: test, hush); one
// that sends none, or only its end, within request_wait_ms gets one JSON
// object with the guard's state and is closed;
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

#include "orvex/hush.h"
#include "orvex/link.h"
#include "orvex/orvex.h"
#include "orvex/requests.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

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
// "heartbeat" and "push" only when HEARTBEAT and PUSH are set, with "off"
// (why) when the channel is off for a secret others may read.
// `now`: the loop's time of the turn; `hush`: the guard's, shown as
// hush_json gives it (null: no "hush" member).
std::string status_json(const LinkWatch &w, const CONF &conf, const Options &options,
                        const Now &now, const Hush *hush = nullptr);

// How many connections one turn answers at most; more wait for the next.
const int status_per_turn = 4;
// How long the slot rests after accept failed.
const int status_rest_ms = 1000;

// What a test's channel says before its first word.
extern const char test_unanswered[];

// A test alert under way: the verdicts of its channels as they come in,
// and each channel's state as the client was last told it.
struct TestRun {
    std::vector<TestChannel> channels;
    int waiting = 0; // channels whose verdict has not come yet (the bridge's come on its stream)
    // The test alert, for a bridge that is not there yet (a guard just
    // restarted) or that connects anew (started anew with new channels):
    // given to each that comes while the network channels wait; without
    // one by `bridge_by` they are not sent.
    std::string subject, text;
    bool bridge_waited = false; // network channels wait for their verdicts
    long given_to = 0;          // watch_bridge_came() when the alert went (0: never)
    steady::time_point bridge_by;
    int wait_seconds = request_test_wait_seconds; // how long the client is kept waiting
    std::vector<std::string> shown;               // per channel: the state sent last
};

// At most this many connections are kept at once: those whose request
// line is still coming (up to request_wait_ms) and those of a test waiting
// for its verdicts (up to the test's wait). While they are all taken,
// the listener is out of poll(): the next ones wait in its backlog.
const int status_conns_max = 8;
// How long a test waits for a bridge that is not there at its start.
const int status_bridge_wait_ms = 3000;

// A connection kept past its turn.
struct StatusConn {
    RequestConn conn;
    steady::time_point until;      // its request line's wait, or the test's, ends then
    std::shared_ptr<TestRun> test; // set: the test it waits for
};

// The status slot of the loop.
struct StatusSlot {
    int listener = -1;                // -1: no socket (it could not be made)
    bool failing = false;             // an accept failure was said, its end not yet
    steady::time_point resting_until; // while failing: out of poll() until then
    std::vector<StatusConn> conns;    // at most status_conns_max
};

// The descriptor for poll() at `now`: the listener, or -1 while it rests
// (or while every connection it may keep is taken).
int status_pollfd(const StatusSlot &s, steady::time_point now);

// The kept connections' descriptors for poll() (status_conns_max entries;
// -1 for an empty one and for a test's, which waits for its verdicts).
void status_conn_pollfds(const StatusSlot &s, struct pollfd *fds);

// Milliseconds from `now` until the rest ends or a kept connection's wait
// does, -1 when there is none.
int status_next_ms(const StatusSlot &s, steady::time_point now);

// What the requests on the socket act on (request_handle), with what the
// guard does on their behalf: re-arm the first alerts a hush's end names,
// and start the test on every channel, giving the run that collects its
// verdicts.
struct StatusRequests {
    Requests *requests = nullptr;
    std::function<void(const HushEnd &end)> rearm;
    std::function<std::shared_ptr<TestRun>()> last_test; // the run start_test made
};

// Answers the connections waiting on the listener, status_per_turn at most,
// with the state at `now`. Without `r`, each at once with the status (a
// client's request line unread); with it, a connection may send a request
// line first, and the kept ones are served too (call it every turn).
void status_serve(StatusSlot &s, const LinkWatch &w, const CONF &conf, const Options &options,
                  const Now &now, const StatusRequests *r = nullptr);

#endif
