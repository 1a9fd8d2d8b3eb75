// client: the HTTP requests under way and waiting, owned by a network thread
// of ours that drives libcurl's multi interface.
#include "http/http.h"
#include "say/say.h"
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const size_t verdicts_kept = 256;

struct Waiting {
    long id;
    HttpRequest request;
};

struct Channel {
    const char *name = "";
    std::deque<Waiting> queue;        // in order; the one under way is not in it
    bool busy = false;                // a transfer is under way
    std::string said;                 // the state said last
    time_t since = 0;                 // when `said` changed
    bool dropping = false;            // a full queue was said in this outage
    int retry_seconds = 1;            // push: the wait after the next failure
    steady::time_point next_try = {}; // push: not before this
};

// One transfer under way; curl's handle keeps a pointer to it.
struct Transfer {
    HttpChannel channel;
    long id;
    HttpRequest request;
    CURL *easy = nullptr;
    struct curl_slist *headers = nullptr;
    char error[CURL_ERROR_SIZE] = "";
};

// Shared by the monitor (which hands requests over) and the network thread;
// `lock` guards all of it but `multi`, which only the thread touches.
struct Client {
    std::mutex lock;
    HttpOptions options;
    Channel channels[2];
    std::map<long, HttpVerdict> verdicts;
    long next_id = 1;
    bool stopping = false;
    int wake = -1; // an eventfd: something was handed over, or stop
    CURLM *multi = nullptr;
    std::thread thread;
};

Client *client = nullptr;

Channel &channel_of(HttpChannel c) { return client->channels[c == HttpChannel::push ? 1 : 0]; }

// Messages are made under the lock and written after it: standard error may
// block (a stalled journal), and the monitor must never wait on that.
// A channel that answers is information; any other state is a warning:
// the guard goes on, and the channel tries again.
using Said = std::vector<std::pair<SayLevel, std::string>>;

void say_state(Channel &c, const std::string &state, SayLevel level, Said &said) {
    if (state == c.said)
        return;
    c.said = state;
    c.since = time(nullptr);
    said.emplace_back(level, std::string(c.name) + ": " + state);
}

void write_said(const Said &said) {
    for (const auto &line : said)
        say(line.first, "%s", line.second.c_str());
}

void file_verdict(long id, const HttpVerdict &v) {
    client->verdicts[id] = v;
    while (client->verdicts.size() > verdicts_kept)
        client->verdicts.erase(client->verdicts.begin());
}

void drop_oldest(Channel &c) {
    HttpVerdict v = client->verdicts[c.queue.front().id];
    v.state = HttpVerdict::failed;
    v.reason = "dropped: the queue was full";
    file_verdict(c.queue.front().id, v);
    c.queue.pop_front();
}

// Every socket of ours is close-on-exec from its first moment: a child
// started by another thread in between must not hold a connection open.
curl_socket_t open_socket(void *, curlsocktype, struct curl_sockaddr *a) {
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

Transfer *begin(HttpChannel channel, Waiting w) {
    auto *t = new Transfer{channel, w.id, std::move(w.request)};
    const HttpRequest &r = t->request;
    CURL *e = t->easy = curl_easy_init();
    if (e == nullptr)
        return t;
    long timeout_ms = long(client->options.timeout_seconds) * 1000;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The guard reads no environment: no proxy from http_proxy and the like.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "orvex/" ORVEX_VERSION);
    if (!client->options.cafile.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, client->options.cafile.c_str());
    for (const std::string &h : r.headers)
        t->headers = curl_slist_append(t->headers, h.c_str());
    // No "Expect: 100-continue" wait before a body.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (r.post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    return t;
}

bool is_tls(CURLcode rc) {
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}

// What a transfer that ended with `rc` is said as. Only words that stay the
// same from one failure to the next (curl's own texts carry the
// milliseconds a try took), so that a failure that goes on is said once.
std::string failure(const Transfer &t, CURLcode rc, long os_errno) {
    std::string host = http_url_host(t.request.url);
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return "cannot reach " + host + ": no answer within " +
               std::to_string(client->options.timeout_seconds) + " s";
    if (is_tls(rc))
        return "TLS with " + host + ": " + (t.error[0] != '\0' ? t.error : curl_easy_strerror(rc));
    if (rc == CURLE_COULDNT_CONNECT && os_errno != 0)
        return "cannot reach " + host + ": " + strerror(int(os_errno));
    return "cannot reach " + host + ": " + curl_easy_strerror(rc);
}

// Files what became of `t` and says the channel's new state. Called with
// the lock held, the transfer's network work done.
void finish(Transfer *t, CURLcode rc, Said &said) {
    long status = 0, os_errno = 0;
    if (t->easy != nullptr) {
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    }
    std::string host = http_url_host(t->request.url);
    bool answered = rc == CURLE_OK && status != 0;
    bool ok = answered && status >= 200 && status < 300;
    std::string state = t->easy == nullptr ? "cannot reach " + host + ": out of memory"
                        : ok               ? host + " answers"
                        : answered         ? host + " answered " + std::to_string(status)
                                           : failure(*t, rc, os_errno);
    Channel &c = channel_of(t->channel);
    c.busy = false;
    say_state(c, state, ok ? SAY_INFO : SAY_WARNING, said);
    HttpVerdict v = client->verdicts[t->id];
    v.tries++;
    v.status = answered ? status : 0;
    v.reason = ok ? host + " answered " + std::to_string(status) : state;
    v.state = ok ? HttpVerdict::sent : HttpVerdict::failed;
    if (t->channel == HttpChannel::push) {
        // A refusal (4xx) stays a refusal; only 408 and 429 say "later".
        bool again = !ok && (!answered || status >= 500 || status == 408 || status == 429);
        if (ok) {
            c.retry_seconds = client->options.retry_first_seconds;
            c.dropping = false;
        } else if (again) {
            v.state = HttpVerdict::waiting;
            c.next_try = steady::now() + std::chrono::seconds(c.retry_seconds);
            c.retry_seconds = std::min(2 * c.retry_seconds, push_retry_max_seconds);
            c.queue.push_front({t->id, std::move(t->request)});
            while (int(c.queue.size()) > push_queue_max)
                drop_oldest(c);
        }
    }
    file_verdict(t->id, v);
}

void release(Transfer *t) {
    if (t->easy != nullptr) {
        curl_multi_remove_handle(client->multi, t->easy);
        curl_easy_cleanup(t->easy);
    }
    curl_slist_free_all(t->headers);
    delete t;
}

// The network thread: start what waits, serve every transfer, file what
// ended, and wait in one poll for the sockets, curl's next time-out, a
// push's next try or a wake-up.
void serve() {
    std::vector<Transfer *> under_way;
    for (;;) {
        std::vector<Transfer *> starting;
        long retry_ms = -1;
        {
            std::lock_guard<std::mutex> hold(client->lock);
            if (client->stopping)
                break;
            steady::time_point now = steady::now();
            for (HttpChannel id : {HttpChannel::heartbeat, HttpChannel::push}) {
                Channel &c = channel_of(id);
                if (c.busy || c.queue.empty())
                    continue;
                if (id == HttpChannel::push && now < c.next_try) {
                    auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(c.next_try - now)
                            .count() +
                        1;
                    retry_ms = retry_ms < 0 ? ms : std::min(retry_ms, long(ms));
                    continue;
                }
                c.busy = true;
                starting.push_back(begin(id, std::move(c.queue.front())));
                c.queue.pop_front();
            }
        }
        Said said;
        for (Transfer *t : starting) {
            if (t->easy != nullptr && curl_multi_add_handle(client->multi, t->easy) == CURLM_OK) {
                under_way.push_back(t);
                continue;
            }
            std::lock_guard<std::mutex> hold(client->lock);
            finish(t, CURLE_OUT_OF_MEMORY, said);
            release(t);
        }
        int running = 0;
        curl_multi_perform(client->multi, &running);
        int left = 0;
        bool ended = false;
        while (CURLMsg *m = curl_multi_info_read(client->multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            Transfer *t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
            CURLcode rc = m->data.result;
            ended = true;
            {
                std::lock_guard<std::mutex> hold(client->lock);
                finish(t, rc, said);
            }
            under_way.erase(std::find(under_way.begin(), under_way.end(), t));
            release(t);
        }
        write_said(said);
        long curl_ms = -1;
        curl_multi_timeout(client->multi, &curl_ms);
        long wait = curl_ms < 0 ? retry_ms : retry_ms < 0 ? curl_ms : std::min(curl_ms, retry_ms);
        if (wait < 0 || wait > 60000)
            wait = 60000;
        // A transfer that ended may leave its channel's next request waiting.
        if (ended)
            wait = 0;
        struct curl_waitfd woken = {client->wake, CURL_WAIT_POLLIN, 0};
        curl_multi_poll(client->multi, &woken, 1, int(wait), nullptr);
        if (woken.revents != 0) {
            uint64_t n;
            while (read(client->wake, &n, sizeof n) < 0 && errno == EINTR) {
            }
        }
    }
    for (Transfer *t : under_way)
        release(t);
}

std::set<int> descriptors() {
    std::set<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
                fds.insert(atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

void wake_up() {
    uint64_t one = 1;
    while (write(client->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

bool http_start(const HttpOptions &o) {
    if (client != nullptr) {
        say_error("http: the client runs already");
        return false;
    }
    // Set up before any thread of ours: libcurl's global set-up is not
    // thread-safe.
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        say_error("http: %s", curl_easy_strerror(rc));
        return false;
    }
    auto *c = new Client; // lives as long as the guard
    c->options = o;
    c->channels[0].name = "heartbeat";
    c->channels[1].name = "push";
    for (Channel &ch : c->channels)
        ch.retry_seconds = o.retry_first_seconds;
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // libcurl 7.88 makes its own wake-up socket pair in curl_multi_init
    // without close-on-exec, and says nothing of it: what came new is marked.
    std::set<int> before = descriptors();
    c->multi = curl_multi_init();
    for (int fd : descriptors())
        if (before.count(fd) == 0)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    if (c->wake < 0 || c->multi == nullptr) {
        say_errno("http");
        if (c->wake >= 0)
            close(c->wake);
        if (c->multi != nullptr)
            curl_multi_cleanup(c->multi);
        delete c;
        return false;
    }
    client = c;
    client->thread = std::thread(serve);
    return true;
}

bool http_on() { return client != nullptr; }

long http_send(HttpRequest r) {
    if (client == nullptr)
        return 0;
    long id;
    Said said;
    {
        std::lock_guard<std::mutex> hold(client->lock);
        HttpChannel which = r.channel;
        Channel &c = channel_of(which);
        if (which == HttpChannel::heartbeat && !c.queue.empty() &&
            c.queue.back().request.url == r.url)
            return c.queue.back().id; // the same ping, still waiting
        int bound = which == HttpChannel::push ? push_queue_max : heartbeat_queue_max;
        if (int(c.queue.size()) >= bound) {
            if (which == HttpChannel::push && !c.dropping) {
                c.dropping = true;
                said.emplace_back(SAY_WARNING, "push: " + http_url_host(r.url) + " away, " +
                                                   std::to_string(push_queue_max) +
                                                   " messages wait; dropping the oldest");
            }
            drop_oldest(c);
        }
        id = client->next_id++;
        HttpVerdict v;
        v.state = HttpVerdict::waiting;
        file_verdict(id, v);
        c.queue.push_back({id, std::move(r)});
    }
    wake_up();
    write_said(said);
    return id;
}

HttpVerdict http_verdict(long id) {
    if (client == nullptr)
        return HttpVerdict();
    std::lock_guard<std::mutex> hold(client->lock);
    auto v = client->verdicts.find(id);
    return v == client->verdicts.end() ? HttpVerdict() : v->second;
}

int http_queued(HttpChannel channel) {
    if (client == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(client->lock);
    Channel &c = channel_of(channel);
    return int(c.queue.size()) + (c.busy ? 1 : 0);
}

HttpState http_state(HttpChannel channel) {
    HttpState s;
    if (client == nullptr)
        return s;
    std::lock_guard<std::mutex> hold(client->lock);
    Channel &c = channel_of(channel);
    s.on = true;
    s.said = c.said;
    s.waiting = int(c.queue.size()) + (c.busy ? 1 : 0);
    s.since = c.since;
    return s;
}

void http_stop() {
    if (client == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(client->lock);
        client->stopping = true;
    }
    wake_up();
    client->thread.join();
    curl_multi_cleanup(client->multi);
    close(client->wake);
    delete client;
    client = nullptr;
}
