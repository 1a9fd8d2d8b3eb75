// watch: the watch stream's subscribers and their lines.
#include "orvex/watch.h"

#include "say/say.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

const char watch_group[] = "orvex-watch";

namespace {

struct Subscriber {
    int fd = -1;
    std::string out; // what the socket has not taken yet
};
Subscriber subs[watch_max];
int n_subs = 0;
bool link_was_up = true, node_was_silent = false;

double wall() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void drop(Subscriber &s) {
    close(s.fd);
    s.fd = -1;
    s.out.clear();
    s.out.shrink_to_fit();
    n_subs--;
}

// Sends what waits, as much as the socket takes now.
void flush(Subscriber &s) {
    while (!s.out.empty()) {
        ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            s.out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        drop(s); // the subscriber left
        return;
    }
}

void push(Subscriber &s, const std::string &line) {
    if (s.out.size() + line.size() > watch_buffer_max) {
        say_warning("orvex.sock: a watch fell behind by more than %zu bytes; dropped\n",
                watch_buffer_max);
        drop(s);
        return;
    }
    // Sent at the end of the loop's turn, all lines of a block at once.
    s.out += line;
}

void emit_line(const std::string &line) {
    for (Subscriber &s : subs)
        if (s.fd >= 0)
            push(s, line);
}

void emit(nlohmann::json j) {
    if (n_subs == 0)
        return;
    j["time"] = wall();
    // Report text may hold bytes that are no UTF-8.
    emit_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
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
        say_warning("orvex.sock: a watch turned away: %d watch already\n", watch_max);
        close(client);
        return;
    }
    free->fd = client;
    n_subs++;
    std::string hello = status();
    while (!hello.empty() && hello.back() == '\n')
        hello.pop_back();
    char head[64];
    snprintf(head, sizeof head, "{\"time\":%.6f,\"kind\":\"hello\",\"status\":", wall());
    push(*free, head + hello + "}\n");
    flush(*free);
}

void watch_pollfds(struct pollfd *slots) {
    for (int i = 0; i < watch_max; i++)
        slots[i] = {subs[i].fd, short(subs[i].out.empty() ? POLLIN : POLLIN | POLLOUT), 0};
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

void watch_reading(const char *name, const char *value) {
    if (n_subs == 0)
        return;
    // The hot path, made without a JSON library: the name is one of ours,
    // the value a number printed by the rules.
    char line[160];
    snprintf(line, sizeof line,
             "{\"time\":%.6f,\"kind\":\"reading\",\"name\":\"%s\",\"value\":\"%s\"}\n", wall(),
             name, value);
    emit_line(line);
}

void watch_danger() {
    if (n_subs > 0)
        emit({{"kind", "danger"}});
}

void watch_alert(const char *subject, const std::string &text) {
    if (n_subs > 0)
        emit({{"kind", "alert"}, {"subject", subject}, {"text", text}});
}

void watch_mail(bool sent) {
    if (n_subs > 0)
        emit({{"kind", "mail"}, {"result", sent ? "sent" : "failed"}});
}

void watch_follow(bool link_up, bool node_silent) {
    if (link_up != link_was_up)
        emit({{"kind", "link"}, {"state", link_up ? "up" : "lost"}});
    if (node_silent != node_was_silent)
        emit({{"kind", "link"}, {"state", node_silent ? "silent" : "back"}});
    link_was_up = link_up;
    node_was_silent = node_silent;
    for (Subscriber &s : subs)
        if (s.fd >= 0 && !s.out.empty())
            flush(s);
}

void watch_hush(bool on, time_t until) {
    if (n_subs > 0)
        emit({{"kind", "hush"}, {"state", on ? "on" : "off"}, {"until", double(until)}});
}

int watch_subscribers() { return n_subs; }
