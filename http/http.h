// http: the guard's HTTP channels: a heartbeat to an outside watcher and
// push messages in ntfy's publish protocol, through one client.
//
// Principles of operation: optional, off unless configured. The monitor
// decides what to send with pure rules (the heartbeat's period and its
// /fail, a push message's form) that take the time from their caller, and
// hands each request over with http_send, which only queues it and returns
// at once. A network thread of our own drives libcurl's multi interface:
// it starts what waits, serves every transfer under way at the same time
// (a hung heartbeat server never holds a push back), and ends each after
// http_timeout_seconds at most.
//
// Why a thread and not the loop's poll(): the multi interface would give the
// loop a changing set of sockets and a time-out, but TLS handshakes and
// certificate checks are CPU work of tens of milliseconds on a small board,
// and name lookups run wherever libcurl starts them; none of that may sit
// between a report and its log line. The thread is the MQTT client's shape
// (mqtt/client.cpp): the monitor takes the client's lock only to queue, and
// the lock is never held across a network call (the thread takes it to
// pick up work and to file results, not around curl_multi_perform or
// curl_multi_poll). Handing over wakes the thread through an eventfd of
// ours.
//
// Two libraries: `http_rules` (the settings, the heartbeat's rules, the
// push messages' form, the URLs taken apart by hand) is what the guard
// links to check its keys; `http` (the client, libcurl linked) is
// orvex-bridge's alone, so the guard maps neither libcurl nor TLS.
//
// The channels. Heartbeat: GET requests, never retried (the next period
// pings anew); at most one under way, at most heartbeat_queue_max waiting
// (oldest dropped), and a ping for the URL that waits last is not queued
// twice. Push: POST requests in order, one under way; a failure is tried
// again after 1 s, doubling to push_retry_max_seconds, for ever, except an
// answer 4xx other than 408 and 429, which no retry mends (the message is
// dropped with its reason). While the server is away at most
// push_queue_max messages wait; past that the oldest is dropped, said once
// per outage: for a safety device the newest alert is the one that matters
// now, as for the MQTT events.
//
// What is said, on standard error, each once per change of the channel's
// state (a state said again only after another was said):
//
//     heartbeat: HOST answers
//     heartbeat: cannot reach HOST: REASON
//     heartbeat: HOST answered 404
//     heartbeat: TLS with HOST: REASON
//     push: ... (the same shapes)
//     push: HOST away, 100 messages wait; dropping the oldest
//
// HOST is the URL's host (and its port when the URL names one), never its
// user, password, path or query, which may be the secret (a check's ping
// URL, a push topic); no token, header or body is ever said. HTTPS checks
// the server against the system's CA store; no proxy from the environment,
// no redirect followed, no protocol but http and https. Every socket the
// client opens, and its wake-up descriptor, is close-on-exec.
//
// Return conventions: the settings checks return what is wrong, naming the
// key, or ""; http_start returns false after a message on standard error.
#ifndef ORVEX_HTTP_H
#define ORVEX_HTTP_H

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

const int http_timeout_seconds = 10;
const int heartbeat_queue_max = 4;
const int push_queue_max = 100;
const int push_retry_max_seconds = 60;

enum class HttpChannel { heartbeat, push };

struct HttpRequest {
    HttpChannel channel = HttpChannel::heartbeat;
    bool post = false; // GET otherwise
    std::string url;
    std::vector<std::string> headers; // "Name: value", sent as they are, never said
    std::string body;
};

// url.cpp

// What is wrong with `value` as the URL of setting `key` (a scheme http or
// https, a host, a port from 1 to 65535 when it names one), naming the key
// and never repeating the value, which may hold a secret; "" when it will do.
std::string http_url_problem(const std::string &key, const std::string &value);

// Whether `url` holds a login: a user or a password (https://USER:PASSWORD@HOST/),
// as libcurl reads it, or a query parameter auth (ntfy takes ?auth=... as
// one).
bool http_url_has_login(const std::string &url);

// The host of `url` as messages name it: HOST, or HOST:PORT when the URL
// names a port; "" when it is no URL.
std::string http_url_host(const std::string &url);

// secret.cpp

// The first line of `path` into `secret`, when `path` is a regular file
// that only its owner may read (as MQTT's PASSWORD_FILE); `what` names it
// in the reasons ("PUSH_TOKEN_FILE", "the credential push-token"), and a
// file the guard may not read says how to give it as `credential`
// instead. Returns what is wrong, or "".
std::string http_read_secret(const std::string &what, const std::string &path, std::string &secret,
                             const char *credential = nullptr);

// A URL as a secret: the first line of `path`, checked as the URL of
// `what` (HEARTBEAT_FILE, the credential heartbeat-url) without ever
// repeating it, into `url`. Returns what is wrong, or "".
std::string http_read_url(const std::string &what, const std::string &path, std::string &url,
                          const char *credential = nullptr);

// The credential `name` of the unit ($CREDENTIALS_DIRECTORY/name), "" when
// there is none.
std::string http_credential(const char *name);

// heartbeat.cpp

using steady = std::chrono::steady_clock;

struct HeartbeatSettings {
    std::string url; // empty: no heartbeat
    int seconds = 60;
    // Which keys gave them, for heartbeat_check.
    bool in_conf = false; // HEARTBEAT
    bool in_file = false; // HEARTBEAT_FILE
    bool seconds_given = false;
    // A HEARTBEAT found where others may read it: `url` is cleared (no ping
    // goes out with a URL others know), and these say why and to which
    // host, for orvexctl status.
    std::string off, off_host;
};

// Checks HEARTBEAT, HEARTBEAT_FILE (a file only its owner may read, the URL
// on its first line) or HEARTBEAT_SECONDS (5 to 86400) of module global into
// `s`. Returns what is wrong, naming the key, or "".
std::string heartbeat_setting(HeartbeatSettings &s, const std::string &key,
                              const std::string &value);

// Checks the settings as a whole, read from a configuration file of mode
// `conf_mode`: HEARTBEAT and HEARTBEAT_FILE exclude each other; with
// neither, the systemd credential "heartbeat-url" is the URL when it is
// there. A HEARTBEAT in a file that group or others may read (its path is
// the check's secret: whoever reads it can keep the check green while the
// guard is dead) turns the heartbeat off (s.off) without stopping the
// start: the guard watches on, and the watcher, missing its pings, tells
// the owner. `off_said` is then the error to say at the start, naming the
// ways out (`managed`: under systemd, where the unit's user reads no file
// of root's, the credential alone) and never the URL. HEARTBEAT_SECONDS
// without a URL is refused, as the other keys that serve another. Returns
// what is wrong, which stops the start, or "".
std::string heartbeat_check(HeartbeatSettings &s, unsigned conf_mode, bool managed,
                            std::string &off_said);

// The heartbeat's state. The guard sees while the link is up, reports come
// and the log can be written; otherwise it is blind.
struct Heartbeat {
    HeartbeatSettings settings;
    bool seeing = true;
    bool fail_due = false; // the /fail of this blindness is still to go
    steady::time_point next_ping;
};

// A heartbeat that pings at once (`now`: start-up): a start is proof of life.
Heartbeat heartbeat_start(const HeartbeatSettings &s, steady::time_point now);

// The guard sees (true) or is blind (false) at `now`; called every turn, so
// only a change counts. Becoming blind makes one /fail due and stops the
// pings; seeing again makes a ping due at once.
void heartbeat_seeing(Heartbeat &h, bool seeing, steady::time_point now);

// The URL to GET at `now` ("" when nothing is due), and the next due time
// moved on: a ping every settings.seconds while seeing (a late turn does
// not bunch pings up), or the /fail once.
std::string heartbeat_due(Heartbeat &h, steady::time_point now);

// Milliseconds from `now` until heartbeat_due has something (0: now), -1
// when nothing will be due until the guard sees again, or without a URL.
int heartbeat_next_ms(const Heartbeat &h, steady::time_point now);

// `url` with /fail appended to its path (before a query), as the check
// services take a failure.
std::string heartbeat_fail_url(const std::string &url);

// A GET of `url` on the heartbeat channel.
HttpRequest heartbeat_request(const std::string &url);

// push.cpp

struct PushSettings {
    std::string url;      // the topic's URL; empty: no push
    std::string token;    // sent as "Authorization: Bearer TOKEN"; never said
    bool in_conf = false; // PUSH (not PUSH_FILE nor the credential push-url)
    bool in_file = false; // PUSH_FILE
    // A login found where others may read it, as HeartbeatSettings' off.
    std::string off, off_host;
};

// Checks PUSH, PUSH_FILE (a file only its owner may read, the URL on its
// first line) or PUSH_TOKEN_FILE of module global into `s`. Returns what is
// wrong, naming the key, or "".
std::string push_setting(PushSettings &s, const std::string &key, const std::string &value);

// Checks the settings as a whole, read from a configuration file of mode
// `conf_mode`: PUSH and PUSH_FILE exclude each other; with neither, the
// systemd credential "push-url" is the URL when it is there; a PUSH with a
// login in a file that group or others may read turns the push off, as
// heartbeat_check does an exposed HEARTBEAT (`off_said`: the error to say,
// naming the ways out as `managed` allows); with no PUSH_TOKEN_FILE, the
// credential "push-token" (in $CREDENTIALS_DIRECTORY) is the token when it
// is there; a token without a URL is refused. A push without a token or a
// login, which a server that needs one refuses at every alert, is said in
// `notice`. Returns what is wrong, which stops the start, or "".
std::string push_check(PushSettings &s, unsigned conf_mode, bool managed, std::string &notice,
                       std::string &off_said);

// What a push message says; its priority and its tags follow.
enum class PushKind {
    danger,    // priority 5 (urgent: through Do Not Disturb), tag rotating_light
    threshold, // 4, warning
    silence,   // 4, mute: the kitchen is no longer watched
    all_clear, // 3, white_check_mark
    back,      // 3, eyes: watched again
    test,      // 3, bell: orvexctl test
};
int push_priority(PushKind kind);
std::string push_tags(PushKind kind); // as the Tags header takes them

// A message in ntfy's publish protocol: a POST to the topic URL, the text
// as the body (UTF-8; bytes that are no UTF-8 replaced, at most
// push_text_max bytes, so that the server never takes it for an
// attachment), the title, priority and tags as headers, the token as a
// Bearer authorization. A title that is not plain printable ASCII goes as
// RFC 2047 encoded words (=?UTF-8?B?...?=), which the server decodes.
const int push_text_max = 4096;
HttpRequest push_request(const PushSettings &s, const std::string &title, const std::string &text,
                         PushKind kind);

// `text` as an RFC 2047 header value: unchanged when it is printable ASCII
// and holds no "=?", else base64 encoded words of whole characters, each at
// most 75 bytes, separated by spaces.
std::string push_header_text(const std::string &text);

// client.cpp

struct HttpOptions {
    int timeout_seconds = http_timeout_seconds;
    int retry_first_seconds = 1; // a push's first wait after a failure
    std::string cafile;          // "": the system's CA store (tests give their own CA)
};

// Starts the client and its network thread. Returns false after a message
// when libcurl cannot be set up. A second start without http_stop is
// refused.
bool http_start(const HttpOptions &o = HttpOptions());

// Whether http_start has run (and http_stop has not).
bool http_on();

// Queues `r` for the network thread and returns at once, never waiting for
// the network: an id for http_verdict (from 1 on), or 0 when the client is
// not started. A push that finds the queue full drops the oldest waiting.
long http_send(HttpRequest r);

// What became of a request, for orvexctl test's verdict per channel.
struct HttpVerdict {
    enum State { unknown, waiting, sent, failed } state = unknown;
    int tries = 0;      // transfers that ended (a push that is tried again: more than 1)
    long status = 0;    // the server's answer (0: none came)
    std::string reason; // as said: "HOST answered 404", "cannot reach HOST: ...";
                        // for sent: "HOST answered 200"
};
// The verdict of request `id` (the newest 256 are kept; older: unknown).
// A push that failed and waits for a retry is `waiting` with its reason.
HttpVerdict http_verdict(long id);

// Requests waiting or under way on `channel`. For tests and benchmarks.
int http_queued(HttpChannel channel);

// What `orvexctl status` can show of a channel.
struct HttpState {
    bool on = false;  // the client runs
    std::string said; // the state said last ("HOST answers", "cannot reach ..."); "" before
    int waiting = 0;  // requests waiting or under way
    time_t since = 0; // when `said` last changed (0: never)
};
HttpState http_state(HttpChannel channel);

// Ends the thread, drops what waits and frees the client. For tests: the
// guard's client lives as long as the guard.
void http_stop();

#endif
