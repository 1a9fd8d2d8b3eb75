// watch: the watch stream's subscribers and their lines.
#include "orvex/watch.h"

#include "child/child.h"
#include "orvex/fate.h"
#include "orvex/orvex.h"
#include "say/say.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

const char watch_group[] = "orvex-watch";
const char watch_bridge_group[] = "orvex-bridge";

namespace {

struct Subscriber {
    int fd = -1;
    // What the socket has not taken yet: out from `sent` on. The front is
    // let go of once at least as much is sent as waits (or the buffer would
    // grow past its bound), so a socket that takes a little at a time does
    // not move all the rest at each send.
    std::string out;
    size_t sent = 0;
    size_t waiting() const { return out.size() - sent; }
    // Since when lines wait unsent (the turn that made the first of them).
    std::chrono::steady_clock::time_point since;
    // The socket refused the last send: POLLOUT says when it takes more.
    bool full = false;
    bool bridge = false; // gets the ticks and the kept alerts; may ack
    bool idle = false;   // a bridge without a channel: gets nothing more
    std::string in;      // a bridge's words so far (its acks)
};
Subscriber subs[watch_max];
int n_subs = 0;         // the slots' subscribers that listen (not idle)
bool said_full = false; // "turned away" said since the slots last filled
bool link_was_up = true, node_was_silent = false;

// The alerts and notices a bridge has not taken, each its line as it went.
struct Kept {
    long id;
    std::string line;
    bool given; // a bridge was there to be sent it
};
std::deque<Kept> kept;
bool keeping = false;
bool said_bound = false; // "the oldest dropped" said since the queue was last taken
long next_id = 1;
// The bridges' ticks: the last one's time and word; a bridge that came
// since gets one at once.
int n_bridges = 0;
long bridges_came = 0; // how many bridge connections came in this run
std::chrono::steady_clock::time_point last_tick;
bool tick_sees = false, tick_owed = false;
// What the bridge said last of its channels, and its test verdicts not yet taken.
std::string bridge_state;
std::vector<std::string> bridge_verdicts;

// The turn's time (watch_turn) and its text, made at the turn's first line.
Now turn;
char stamp[32];
size_t stamp_len = 0;
bool stamp_made = false;

// Seconds since the epoch to the microsecond: "1766264400.123456".
size_t time_text(const Now &t, char *out, size_t size) {
    int n = snprintf(out, size, "%lld.%06ld", (long long)t.wall, t.wall_ns / 1000);
    return n > 0 && size_t(n) < size ? size_t(n) : 0;
}

const char *turn_stamp() {
    if (!stamp_made) {
        stamp_len = time_text(turn, stamp, sizeof stamp);
        stamp[stamp_len] = '\0';
        stamp_made = true;
    }
    return stamp;
}

// Text that stands in a JSON string as it is: printable ASCII, no quote,
// no backslash. A kind's name and a printed number are; anything else goes
// through the JSON library, which escapes it.
bool plain(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// A reading's line, made by hand: a memcpy per part, no allocation. Returns
// its length, or 0 when a part is not plain or it does not fit (the JSON
// library makes that line instead).
size_t reading_line(char *out, size_t size, const char *time, size_t time_len, const char *name,
                    const char *value) {
    static const char head[] = "{\"time\":", kind[] = ",\"kind\":\"reading\",\"name\":\"",
                      middle[] = "\",\"value\":\"", tail[] = "\"}\n";
    size_t name_len = strlen(name), value_len = strlen(value);
    size_t len = sizeof head - 1 + time_len + sizeof kind - 1 + name_len + sizeof middle - 1 +
                 value_len + sizeof tail - 1;
    if (len > size || !plain(name, name_len) || !plain(value, value_len))
        return 0;
    char *p = out;
    for (auto [part, n] : {std::pair<const char *, size_t>{head, sizeof head - 1},
                           {time, time_len},
                           {kind, sizeof kind - 1},
                           {name, name_len},
                           {middle, sizeof middle - 1},
                           {value, value_len},
                           {tail, sizeof tail - 1}}) {
        memcpy(p, part, n);
        p += n;
    }
    return len;
}

// The line of a rare event: the JSON library's text of `j`, the time first.
std::string json_line(const nlohmann::json &j, const char *time) {
    // Report text may hold bytes that are no UTF-8.
    std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return std::string("{\"time\":") + time + (body.size() > 2 ? "," : "") + body.substr(1) + "\n";
}

void take_words(Subscriber &s, const char *bytes, size_t n);

void drop(Subscriber &s) {
    // A bridge's last words (its ack) may wait unread behind a send that
    // failed for its end: take them, or the next bridge is given again
    // what this one took.
    char buf[256];
    ssize_t n;
    for (int reads = 0;
         s.bridge && reads < 16 && (n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0; reads++)
        take_words(s, buf, size_t(n));
    close(s.fd);
    s.fd = -1;
    s.out.clear();
    s.out.shrink_to_fit();
    s.sent = 0;
    if (!s.idle) {
        n_bridges -= s.bridge ? 1 : 0;
        n_subs--;
    }
    if (s.bridge && n_bridges == 0)
        bridge_state.clear();
    s.bridge = false;
    s.idle = false;
    s.in.clear();
    said_full = false;
}

// Sends what waits, as much as the socket takes now.
void flush(Subscriber &s) {
    s.full = false;
    while (s.waiting() > 0) {
        ssize_t n = send(s.fd, s.out.data() + s.sent, s.waiting(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            s.sent += size_t(n);
            if (s.waiting() == 0) {
                s.out.clear();
                s.sent = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            s.full = true;
            return;
        }
        drop(s); // the subscriber left
        return;
    }
}

void push(Subscriber &s, const char *line, size_t len) {
    if (s.waiting() + len > watch_buffer_max) {
        say_warning("orvex.sock: a watch fell behind by more than %zu bytes; dropped\n",
                    watch_buffer_max);
        drop(s);
        return;
    }
    // Sent at the end of a turn, many lines at once (watch_follow). The
    // buffer stays within watch_buffer_max, as what waits does.
    if (s.waiting() == 0)
        s.since = turn.steady;
    if (s.sent > 0 && (s.sent >= s.waiting() || s.out.size() + len > watch_buffer_max)) {
        s.out.erase(0, s.sent);
        s.sent = 0;
    }
    s.out.append(line, len);
}

void emit_line(const char *line, size_t len) {
    for (Subscriber &s : subs)
        if (s.fd >= 0 && !s.idle)
            push(s, line, len);
}

void emit(const nlohmann::json &j) {
    if (n_subs == 0)
        return;
    std::string line = json_line(j, turn_stamp());
    emit_line(line.data(), line.size());
}

// An alert or a notice: numbered, sent to every subscriber, and kept for a
// bridge until one takes it (a test is not kept: its verdict is now or never).
void emit_kept(nlohmann::json j, bool keep) {
    if (n_subs == 0 && !(keeping && keep))
        return;
    long id = next_id++;
    j["id"] = id;
    std::string line = json_line(j, turn_stamp());
    emit_line(line.data(), line.size());
    if (!keeping || !keep)
        return;
    if (kept.size() >= watch_unacked_max) {
        // One a bridge was sent and has not acked yet is its to lose no
        // more: only one no bridge ever had is lost here.
        if (!said_bound && !kept.front().given)
            say_warning("orvex.sock: %zu alerts wait for orvex-bridge; dropping the oldest\n",
                        watch_unacked_max);
        said_bound = said_bound || !kept.front().given;
        kept.pop_front();
    }
    kept.push_back({id, std::move(line), n_bridges > 0});
}

// A bridge's words: "ack N" lets go of every kept alert up to N; "idle"
// (it has no channel) makes it a subscriber that gets nothing more.
void take_words(Subscriber &s, const char *bytes, size_t n) {
    if (!s.bridge)
        return; // a watch says nothing after its word
    s.in.append(bytes, n);
    size_t end;
    while ((end = s.in.find('\n')) != std::string::npos) {
        std::string word = s.in.substr(0, end);
        s.in.erase(0, end + 1);
        long id = 0;
        if (word.compare(0, 6, "state ") == 0) {
            bridge_state = word.substr(6);
        } else if (word.compare(0, 8, "verdict ") == 0) {
            if (bridge_verdicts.size() < 64)
                bridge_verdicts.push_back(word.substr(8));
        } else if (word == "idle" && !s.idle) {
            s.idle = true;
            n_bridges--;
            n_subs--;
            s.out.clear();
            s.sent = 0;
        } else if (sscanf(word.c_str(), "ack %ld", &id) == 1) {
            while (!kept.empty() && kept.front().id <= id)
                kept.pop_front();
            if (kept.empty())
                said_bound = false;
        }
    }
    if (s.in.size() > 16384)
        s.in.clear(); // no word is that long
}

// Whether what waits for `s` goes now: enough for one send, or its first
// line as late as it may be. A socket that refused is sent to on POLLOUT.
bool due(const Subscriber &s) {
    return s.fd >= 0 && s.waiting() > 0 && !s.full &&
           (s.waiting() >= watch_batch_bytes ||
            turn.steady - s.since >= std::chrono::milliseconds(watch_batch_ms));
}

void send_waiting(bool all) {
    for (Subscriber &s : subs)
        if (s.fd >= 0 && s.waiting() > 0 && (all || due(s)))
            flush(s);
}

} // namespace

// Whether the peer of `fd` may speak as a bridge: root, the guard's own
// user, or a member of watch_bridge_group.
bool watch_may_bridge(int fd) {
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    if (peer.uid == 0 || peer.uid == geteuid())
        return true;
    struct group *g = getgrnam(watch_bridge_group);
    if (g == nullptr)
        return false;
    if (peer.gid == g->gr_gid)
        return true;
    gid_t groups[256];
    size = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) != 0)
        return false;
    for (size_t i = 0; i < size / sizeof(gid_t); i++)
        if (groups[i] == g->gr_gid)
            return true;
    return false;
}

void watch_share(const char *path) {
    struct group *g = getgrnam(watch_group);
    if (g == nullptr)
        return;
    gid_t groups[256];
    int n = getgroups(256, groups);
    bool member = getegid() == g->gr_gid;
    for (int i = 0; i < n && !member; i++)
        member = groups[i] == g->gr_gid;
    if (!member)
        return;
    if (chown(path, uid_t(-1), g->gr_gid) < 0 || chmod(path, 0660) < 0)
        say_warning("%s: %s; orvex-web cannot watch this guard\n", path, strerror(errno));
}

bool watch_take(int client, const std::function<std::string()> &status,
                const std::function<std::string()> *channels) {
    char word[7];
    ssize_t n = recv(client, word, sizeof word, MSG_PEEK | MSG_DONTWAIT);
    bool watch = n >= 6 && memcmp(word, "watch\n", 6) == 0;
    bool bridge = n == 7 && memcmp(word, "bridge\n", 7) == 0;
    if (!watch && !bridge)
        return false;
    ssize_t ignored = recv(client, word, watch ? 6 : 7, MSG_DONTWAIT);
    (void)ignored; // peeked already: these bytes are there
    watch_add(client, status, bridge ? channels : nullptr);
    return true;
}

// Reads what the subscriber said, without waiting, a few KiB at most (a
// client that writes without end must not hold up the turn); an end or a
// failure ends it (returns false then).
bool take_pending_words(Subscriber &s) {
    char buf[256];
    for (int reads = 0; reads < 16; reads++) {
        ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(s);
            return false;
        }
        if (n < 0)
            return true;
        take_words(s, buf, size_t(n));
    }
    return true;
}

void watch_add(int client, const std::function<std::string()> &status,
               const std::function<std::string()> *channels) {
    bool bridge = channels != nullptr;
    if (bridge && !watch_may_bridge(client)) {
        say_warning("orvex.sock: a bridge turned away: its user is neither root, the guard's "
                    "nor in the group %s\n",
                    watch_bridge_group);
        close(client);
        return;
    }
    Subscriber *free = nullptr;
    int watches = 0;
    for (Subscriber &s : subs) {
        if (s.fd < 0 && free == nullptr)
            free = &s;
        watches += s.fd >= 0 && !s.bridge ? 1 : 0;
    }
    if (!bridge && watches >= watch_watches_max)
        free = nullptr;
    if (free == nullptr) {
        if (!said_full)
            say_warning("orvex.sock: a watch turned away: %d watch already\n", watches);
        said_full = true;
        close(client);
        return;
    }
    free->fd = client;
    n_subs++;
    std::string hello = status();
    while (!hello.empty() && hello.back() == '\n')
        hello.pop_back();
    std::string line = std::string("{\"time\":") + turn_stamp() +
                       ",\"kind\":\"hello\",\"status\":" + hello + "}\n";
    push(*free, line.data(), line.size());
    if (bridge) {
        free->bridge = true;
        n_bridges++;
        bridges_came++;
        tick_owed = true;
        keeping = true; // a bridge that came is waited for when it goes
        std::string what = (*channels)();
        if (what.size() > 2) {
            std::string line = std::string("{\"time\":") + turn_stamp() +
                               ",\"kind\":\"channels\"," + what.substr(1) + "\n";
            push(*free, line.data(), line.size());
        }
        // A bridge that acked and left just before this one came (a
        // restart) may have its ack still unread: take it first, or the
        // new one is given again what was already taken.
        for (Subscriber &other : subs)
            if (&other != free && other.fd >= 0 && other.bridge)
                take_pending_words(other);
        for (const Kept &k : kept)
            if (free->fd >= 0)
                push(*free, k.line.data(), k.line.size());
    }
    if (free->fd >= 0)
        flush(*free);
}

void watch_keep_alerts(bool keep) {
    keeping = keep;
    if (!keep)
        kept.clear();
}

size_t watch_unacked() { return kept.size(); }

void watch_pollfds(struct pollfd *slots) {
    for (int i = 0; i < watch_max; i++)
        slots[i] = {subs[i].fd, short(subs[i].full ? POLLIN | POLLOUT : POLLIN), 0};
}

int watch_next_ms(std::chrono::steady_clock::time_point now) {
    int soonest = -1;
    if (n_bridges > 0)
        soonest = tick_owed
                      ? 0
                      : ms_until(last_tick + std::chrono::milliseconds(watch_tick_late_ms), now);
    for (const Subscriber &s : subs) {
        if (s.fd < 0 || s.waiting() == 0 || s.full)
            continue;
        // Rounded up: a time-out cut to whole ms would wake poll() early,
        // before the lines are due, and it would spin till they are.
        int ms = ms_until(s.since + std::chrono::milliseconds(watch_batch_ms), now);
        soonest = soonest < 0 ? ms : std::min(soonest, ms);
    }
    return soonest;
}

void watch_serve(const struct pollfd *slots) {
    for (int i = 0; i < watch_max; i++) {
        Subscriber &s = subs[i];
        if (s.fd < 0 || slots[i].fd != s.fd || slots[i].revents == 0)
            continue;
        if (slots[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A subscriber says nothing after its word: bytes are dropped, an
            // end or a failure ends it.
            if (!take_pending_words(s))
                continue;
        }
        if (slots[i].revents & POLLOUT)
            flush(s);
    }
}

void watch_turn(const Now &now) {
    turn = now;
    stamp_made = false;
}

void watch_reading(const char *name, const char *value) {
    if (n_subs == 0)
        return;
    // The hot path: a line per reading in a burst.
    char line[256];
    const char *time = turn_stamp();
    size_t len = reading_line(line, sizeof line, time, stamp_len, name, value);
    if (len > 0)
        emit_line(line, len);
    else
        emit({{"kind", "reading"}, {"name", name}, {"value", value}});
}

std::string watch_reading_line(const Now &at, const char *name, const char *value) {
    char time[32], line[256];
    size_t time_len = time_text(at, time, sizeof time);
    time[time_len] = '\0';
    size_t len = reading_line(line, sizeof line, time, time_len, name, value);
    if (len > 0)
        return std::string(line, len);
    return json_line({{"kind", "reading"}, {"name", name}, {"value", value}}, time);
}

void watch_danger() {
    if (n_subs > 0)
        emit({{"kind", "danger"}});
}

const char *watch_cause(Alert alert, const char *quantity) {
    switch (alert) {
    case Alert::danger:
        return "danger";
    case Alert::threshold:
        return quantity != nullptr ? quantity : "threshold";
    case Alert::silence:
        return "silence";
    case Alert::restored:
        return "restored";
    case Alert::all_clear:
        return "all_clear";
    case Alert::test:
        return "test";
    }
    return "";
}

const char *watch_push_kind(Alert alert) {
    switch (alert) {
    case Alert::danger:
        return "danger";
    case Alert::threshold:
        return "threshold";
    case Alert::silence:
        return "silence";
    case Alert::restored:
        return "back";
    case Alert::test:
        return "test";
    case Alert::all_clear:
        break;
    }
    return "all_clear";
}

void watch_alert(Alert alert, const char *quantity, const char *subject, const std::string &text) {
    emit_kept({{"kind", "alert"},
               {"cause", watch_cause(alert, quantity)},
               {"subject", subject},
               {"text", text},
               {"push", watch_push_kind(alert)}},
              alert != Alert::test);
}

void watch_notice(const std::string &subject, const std::string &text, const char *push) {
    emit_kept({{"kind", "notice"}, {"subject", subject}, {"text", text}, {"push", push}}, true);
}

void watch_mail(bool sent) {
    if (n_subs > 0)
        emit({{"kind", "mail"}, {"result", sent ? "sent" : "failed"}});
}

void watch_delivery(const MailFates &f, const char *event) {
    if (n_subs == 0)
        return;
    const char *state = f.state == MailFates::held            ? "held"
                        : f.state == MailFates::waiting_state ? "waiting"
                                                              : "clear";
    emit({{"kind", "delivery"},
          {"event", event},
          {"confirmed", f.confirmed},
          {"state", state},
          {"delivered", f.delivered},
          {"waiting", f.waiting},
          {"refused", f.refused},
          {"answer", f.answer},
          {"said", f.said}});
}

void watch_follow(bool link_up, bool node_silent, bool link_drained) {
    if (link_up != link_was_up)
        emit({{"kind", "link"}, {"state", link_up ? "up" : "lost"}});
    if (node_silent != node_was_silent)
        emit({{"kind", "link"}, {"state", node_silent ? "silent" : "back"}});
    link_was_up = link_up;
    node_was_silent = node_silent;
    send_waiting(link_drained);
}

void watch_hush(bool on, time_t until) {
    static bool was_on = false;
    static time_t was_until = 0;
    if (!on)
        until = 0;
    if (on != was_on || until != was_until) {
        emit({{"kind", "hush"}, {"state", on ? "on" : "off"}, {"until", double(until)}});
        send_waiting(true);
    }
    was_on = on;
    was_until = until;
}

void watch_tick(bool sees) {
    if (n_bridges == 0)
        return;
    if (!tick_owed && sees == tick_sees &&
        turn.steady - last_tick < std::chrono::milliseconds(watch_tick_ms))
        return;
    tick_owed = false;
    tick_sees = sees;
    last_tick = turn.steady;
    std::string line = json_line({{"kind", "tick"}, {"sees", sees}}, turn_stamp());
    for (Subscriber &s : subs)
        if (s.fd >= 0 && s.bridge && !s.idle)
            push(s, line.data(), line.size());
    send_waiting(true);
}

int watch_subscribers() { return n_subs; }

bool watch_bridge_there() { return n_bridges > 0; }

long watch_bridge_came() { return bridges_came; }

const std::string &watch_bridge_state() { return bridge_state; }

std::vector<std::string> watch_bridge_verdicts() { return std::move(bridge_verdicts); }
