// watch: the watch stream on orvex.sock, for orvex-web and other readers.
//
// Principles of operation: a connection to orvex.sock whose first bytes,
// already there when the guard takes it, are "watch\n" becomes a
// subscriber instead of getting orvexctl's status answer (a connection that
// sends nothing gets that answer as before). A subscriber gets a first line
// {"time":T,"kind":"hello","status":{...}} with the status object, then one
// line of JSON per event the guard sees, each with its wall-clock time:
//   {"time":T,"kind":"reading","name":"co","value":"12.50"}
//   {"time":T,"kind":"danger"}
//   {"time":T,"kind":"alert","cause":C,"subject":S,"text":X}   a mail the guard sent
//        C: what it is about, as the subject does not tell it: the kind's
//        name of a threshold's quantity ("temperature", "co", "co2"), or
//        "danger", "silence", "restored" (reports again after a silence),
//        "all_clear", "test" (orvexctl test)
//   {"time":T,"kind":"mail","result":"sent"|"failed"}   a mail command ended
//   {"time":T,"kind":"delivery","event":E,"confirmed":B,"state":S,
//    "delivered":N,"waiting":N,"refused":N,"answer":A,"said":W}
//                       what became of the mails (fate.h): E is delivered,
//                       handed (to sendmail), waiting, held, refused or left
//                       (pigeon's count); S clear, waiting or held; the counts
//                       are since the guard's start, "waiting" the spool's
//   {"time":T,"kind":"link","state":"lost"|"up"|"silent"|"back"}
//   {"time":T,"kind":"hush","state":"on"|"off","until":T2}
//   {"time":T,"kind":"notice","id":N,"subject":S,"text":X,"push":P}
//                       a word for the channels that is no mail of the
//                       guard's: the mail account refused, or taking mail again
// An alert and a notice carry "id", N from 1 on in the guard's run, and
// "push", P what it is as a push message says it (its priority and tags):
// danger, threshold, silence, back (reports again), all_clear, test.
// T is seconds since the epoch with fractions: the time of the loop's turn
// that saw the event (watch_turn), the same for all lines of a turn.
// web/web.h reads them.
//
// The guard never waits for a subscriber: lines are sent at a turn's end
// without blocking, many at once in a burst (watch_batch_bytes,
// watch_batch_ms), at once when the link has no more; what
// the socket does not take waits in a buffer of the subscriber's own, sent
// when the socket takes more, and a subscriber that
// falls behind by more than watch_buffer_max bytes is dropped, said once on
// standard error. With no subscriber nothing here costs anything: no line
// is made. No clock is read here at all: the lines take the turn's time.
//
// A connection whose word is "bridge\n" instead (orvex-bridge, the guard's
// network channels) is a subscriber too, with three things more:
//   {"time":T,"kind":"tick","sees":B}  at least every watch_tick_ms, and at
//        once when B changes: whether the guard sees (its link up, the node
//        reporting, the log written, its mail not held), so that a client's
//        heartbeat pings only for a guard that runs and sees;
//   the alerts and notices not yet acknowledged, in order, right after its
//        first line, each once: they wait in the guard (watch_keep_alerts;
//        once a bridge came) while no bridge takes them, at most watch_unacked_max (the oldest
//        goes first, said once until they are taken again);
//   {"time":T,"kind":"channels",...}  right after the first line: the
//        network channels as the guard read and checked them, their
//        secrets included (channels.h: channels_json): the bridge's whole
//        configuration, so that it reads no file and holds no credential;
//   what it sends: "ack N\n", every alert and notice up to id N taken;
//        "state {...}\n", its channels as they stand (orvexctl status);
//        "verdict {...}\n", a channel's verdict on orvexctl test;
//        "idle\n" (it has no channel to serve): nothing more is sent to it,
//        and it costs the guard nothing until it leaves.
// Only root, the guard's own user and the group watch_bridge_group may
// speak as a bridge (SO_PEERCRED); another's word is refused as a
// watch beyond the slots is.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_WATCH_H
#define ORVEX_WATCH_H

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct pollfd;
struct Now;
enum class Alert;
struct MailFates;

const int watch_watches_max = 4; // plain watches at once (orvex-web, readers)
// Their slots, and one more that only a bridge may take: watches that
// never leave must not keep the kitchen's channels out.
const int watch_max = watch_watches_max + 1;
const size_t watch_buffer_max = 256 * 1024; // bytes one may fall behind
// A turn's lines go out once this many bytes wait, or once the first of them
// waited this long: in a burst a send(2) (and a wake-up of the reader) per
// 32 KiB, not per turn of a few lines; a reader gets each line 20 ms late
// at most.
const size_t watch_batch_bytes = 32 * 1024;
const int watch_batch_ms = 20;
// A bridge's tick goes at a turn at least this long after the last one,
// and a turn is made for it if none came within watch_tick_late_ms: the
// loop's turns of the readings carry it, at rest it is one wake-up a second.
const int watch_tick_ms = 1000;
const int watch_tick_late_ms = 1500;
// The alerts and notices kept for a bridge that has not taken them.
const size_t watch_unacked_max = 256;

// Takes `client` (just accepted, non-blocking) as a subscriber when it has
// sent "watch\n", greeting it with `status()` (the status object, one line).
// Returns whether it did; false leaves the connection to the status answer.
// A watch beyond watch_max is closed, said on standard error once until a
// watch leaves (a reader that tries again every second is one episode).
// "bridge\n" the same, for a bridge (`channels`: as for watch_add; null:
// a bridge's word is taken for none).
bool watch_take(int client, const std::function<std::string()> &status,
                const std::function<std::string()> *channels = nullptr);
// Makes `client`, which has said "watch" (or "bridge": `channels` not null)
// already, a subscriber (or turns it away when watch_max watch already),
// its first line `status`'s answer; then for a bridge the channels line
// (`channels`' object), then what it has not taken.
void watch_add(int client, const std::function<std::string()> &status,
               const std::function<std::string()> *channels = nullptr);

// The group whose members may speak as a bridge: orvex-bridge's own.
extern const char watch_bridge_group[];

// Whether the alerts and notices wait for a bridge that is away; off,
// nothing is kept. A bridge that came once turns it on.
void watch_keep_alerts(bool keep);
// How many wait for a bridge now (for the tests).
size_t watch_unacked();

// The group whose members may connect to orvex.sock besides the guard's
// user and root: orvex-web's unit is given it.
extern const char watch_group[];

// After orvex.sock is made at `path`: when the guard is a member of
// watch_group, the socket becomes that group's too (mode 0660), else it
// stays as it is (0600). Failures are said on standard error; the socket
// then stays the guard's alone.
void watch_share(const char *path);

// The subscribers' slots for the loop's poll(): watch_max of them.
void watch_pollfds(struct pollfd *slots);
// Milliseconds from `now` until lines that wait are due to go (for poll's
// time-out); -1 when none waits.
int watch_next_ms(std::chrono::steady_clock::time_point now);
// Sends what waits to those that can take it, closes those that left.
void watch_serve(const struct pollfd *slots);

// Once per turn of the loop, right after it read the clocks: the time of
// the lines the turn makes (its text is made once, at the turn's first line).
void watch_turn(const Now &now);

// The events. Each is one line to every subscriber; nothing without one.
// A reading is its kind's name and its number as the log shows it.
void watch_reading(const char *name, const char *value);
// The line watch_reading sends for a reading seen at `turn` (for the tests).
std::string watch_reading_line(const Now &turn, const char *name, const char *value);
void watch_danger();
// A mail of `alert`'s kind; `quantity` names a threshold's (its kind's name).
void watch_alert(Alert alert, const char *quantity, const char *subject, const std::string &text);
// The stream's "cause" of a mail of `alert`'s kind.
const char *watch_cause(Alert alert, const char *quantity);
// What a mail of `alert`'s kind is as a push message ("push").
const char *watch_push_kind(Alert alert);
// A word for the channels that is no mail (the account refused, or taking
// mail again): `push` as watch_push_kind names them.
void watch_notice(const std::string &subject, const std::string &text, const char *push);
void watch_mail(bool sent);
// A change of the mails' fate, with the counts as they stand.
void watch_delivery(const MailFates &fates, const char *event);
// Once at the end of each of the loop's turns: the link and the node as the
// loop sees them (up or lost, silent or not; a change since the last call
// is an event), then what waits and is due (watch_batch_bytes,
// watch_batch_ms) is sent, as much as each socket takes. `link_drained`:
// the turn read all the link had (no burst goes on), so what waits goes now,
// not one more wake-up later: a reader at the node's pace costs the guard
// no wake-up of its own.
void watch_follow(bool link_up, bool node_silent, bool link_drained);
// Once in each turn, at its end (after orvexctl's requests): the hush as
// the loop sees it (on until `until`, or off); a change since the last call
// (on, off, a new end) is an event, sent at once.
void watch_hush(bool on, time_t until);

// Once in each turn, at its end: whether the guard sees (the heartbeat's
// word); a bridge's tick goes when it is due or when this changed.
void watch_tick(bool sees);

// Whether a bridge is there (not idle).
bool watch_bridge_there();
// How many bridge connections came so far: a new one (a bridge started
// anew) has had none of what went before it but the kept alerts.
long watch_bridge_came();
// What the bridge said last of its channels: its word "state {...}" (one
// JSON object: "mqtt", "heartbeat", "push", each as orvexctl status shows
// it), "" while none is there.
const std::string &watch_bridge_state();
// The bridge's verdicts on `orvexctl test` ("verdict {...}": one JSON
// object each) since the last call, in order.
std::vector<std::string> watch_bridge_verdicts();

// How many subscribers there are now.
int watch_subscribers();

// Whether the peer of the socket `fd` may speak as a bridge, or hush:
// root, the guard's own user, or a member of the group orvex-bridge
// (its credentials, not its words, decide).
bool watch_may_bridge(int fd);

#endif
