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
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

const char watch_group[] = "orvex-watch";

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
};
Subscriber subs[watch_max];
int n_subs = 0;
bool said_full = false; // "turned away" said since the slots last filled
bool link_was_up = true, node_was_silent = false;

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

void drop(Subscriber &s) {
    close(s.fd);
    s.fd = -1;
    s.out.clear();
    s.out.shrink_to_fit();
    s.sent = 0;
    n_subs--;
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
        if (s.fd >= 0)
            push(s, line, len);
}

void emit(const nlohmann::json &j) {
    if (n_subs == 0)
        return;
    std::string line = json_line(j, turn_stamp());
    emit_line(line.data(), line.size());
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

bool watch_take(int client, const std::function<std::string()> &status) {
    char word[6];
    if (recv(client, word, sizeof word, MSG_PEEK | MSG_DONTWAIT) != ssize_t(sizeof word) ||
        memcmp(word, "watch\n", sizeof word) != 0)
        return false;
    ssize_t ignored = recv(client, word, sizeof word, MSG_DONTWAIT);
    (void)ignored; // peeked already: these six bytes are there
    watch_add(client, status);
    return true;
}

void watch_add(int client, const std::function<std::string()> &status) {
    Subscriber *free = nullptr;
    for (Subscriber &s : subs)
        if (s.fd < 0 && free == nullptr)
            free = &s;
    if (free == nullptr) {
        if (!said_full)
            say_warning("orvex.sock: a watch turned away: %d watch already\n", watch_max);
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
    flush(*free);
}

void watch_pollfds(struct pollfd *slots) {
    for (int i = 0; i < watch_max; i++)
        slots[i] = {subs[i].fd, short(subs[i].full ? POLLIN | POLLOUT : POLLIN), 0};
}

int watch_next_ms(std::chrono::steady_clock::time_point now) {
    int soonest = -1;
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
            char buf[256];
            ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(s);
                continue;
            }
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

void watch_alert(Alert alert, const char *quantity, const char *subject, const std::string &text) {
    if (n_subs > 0)
        emit({{"kind", "alert"},
              {"cause", watch_cause(alert, quantity)},
              {"subject", subject},
              {"text", text}});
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

int watch_subscribers() { return n_subs; }
