// requests: what orvexctl asks of the guard beyond its status, on orvex.sock.
//
// Principles of operation: a client may send one line after it connects
// ("test", "test SECONDS", "hush", "hush MINUTES", "hush off"); a connection that sends
// nothing (or only its end) gets the status answer as ever. request_handle()
// takes the line, the state it acts on and the clock, does what it asks and
// gives the JSON answer (its form is orvexctl's: ctl/ctl.h), the log line
// it calls for, and what the caller must do beyond it. A test is the one
// request that is not answered at once: the channels' verdicts come later
// (pigeon's exit, the HTTP answers), and the caller answers with
// request_test_answer() when the last one is in, or when the test's wait
// (SECONDS, default request_test_wait_seconds) is over; meanwhile each
// channel's state is sent as it changes (request_test_progress()). At most
// one test goes out per request_test_seconds, so a loop of orvexctl never
// becomes a storm of mails.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_REQUESTS_H
#define ORVEX_REQUESTS_H

#include "orvex/hush.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The longest line a request may be, its line feed included.
const size_t request_line_max = 64;
const int request_test_seconds = 10;
// How long a test waits for its channels' verdicts unless asked for
// longer (the mail: until the server has taken it), and the most it waits.
const int request_test_wait_seconds = 30;
const int request_test_wait_max = 3600;

// How long the guard waits for a request line after the connect before it
// takes the connection for a status question (orvexctl ends its side at
// once, so this is for other clients: socat, nc).
const int request_wait_ms = 1000;

// A connection whose request line is being read, without blocking.
struct RequestConn {
    int fd = -1;
    std::string bytes; // what came so far
};

enum RequestRead {
    REQUEST_MORE,   // nothing complete yet: poll for POLLIN again (until request_wait_ms)
    REQUEST_LINE,   // `bytes` is the request: a line feed came, or the client ended its side
    REQUEST_FAILED, // longer than request_line_max, or the read failed: close it unanswered
};

// Reads what the client has sent so far (c.fd non-blocking).
RequestRead request_read(RequestConn &c);

// The test mail's subject.
extern const char test_subject[];

// The state requests act on, kept by the loop (in memory: a restart is
// never hushed, and may test at once).
struct Requests {
    Hush hush;
    HushSettings hush_settings;
    time_t last_test = 0; // 0: none yet
    // Starts the test alert on every channel configured, with this subject
    // and text (the mail through pigeon, as any alert, its command line
    // logged; MQTT's alert topic marked as a test; push; heartbeat). The
    // caller collects the verdicts and answers with request_test_answer().
    std::function<void(const char *subject, const std::string &text)> start_test;
    std::string kitchen, host; // NAME ("" for none) and the host name, for the test's text
};

enum RequestKind {
    REQUEST_STATUS,   // no line: answer status_json() as ever
    REQUEST_ANSWERED, // `answer` is the whole answer: write it and close
    REQUEST_TEST,     // the test went out: hold the connection for request_test_answer()
};

struct RequestReply {
    RequestKind kind = REQUEST_STATUS;
    std::string answer; // REQUEST_ANSWERED: one JSON object and a line feed
    std::string log;    // a line for the log ("" none), its line feed included
    // A hush ended by "hush off": the caller sets the first-alert flag of
    // each quantity in end.rearm (as for hush_tick's end).
    HushEnd end;
    // REQUEST_TEST: how long it waits for the channels' verdicts.
    int test_wait_seconds = request_test_wait_seconds;
};

// Handles the bytes a client sent (its request line, with or without its
// line feed; "" for none) at `now`. A client that may not hush (`may_hush`
// false: the socket's peer is neither root, the guard's user nor of the
// bridge's group) is answered a refusal and holds no mail.
RequestReply request_handle(const std::string &line, Requests &r, time_t now, bool may_hush = true);

// One channel's verdict on the test.
struct TestChannel {
    std::string channel; // "mail", "mqtt", "push", "heartbeat"
    bool ok = false;     // it took the alert
    std::string said;    // "accepted by smtp.example.org: 250 ...", "not sent: pigeon exited ..."
    bool done = true;    // false while its verdict is still to come (`said`: its state now)
};

// The answer to a test, once every channel has given its verdict.
std::string request_test_answer(const std::vector<TestChannel> &channels);

// A line of the test's answer before it: a channel's state as it changes
// while the test waits ({"request":"test","progress":{"channel":C,"said":S}}).
std::string request_test_progress(const TestChannel &channel);

// The test mail's text: it names the kitchen, the host and the time.
std::string test_text(const std::string &kitchen, const std::string &host, time_t now);

#endif
