// run: orvex-web's loop: one poll() over the guard's stream, the listener and the clients.
#include "web/web.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// At clients_max the loop stops polling the listener, and further connections wait in the kernel's
// queue until one is closed.
const size_t clients_max = 32, request_max = 8192;
// A client has this long for its request and for each part of the answer
// it takes; a history that keeps coming is cut off after stream_seconds.
const int client_seconds = 10, stream_seconds = 600;

// Wall time is for what is stored and shown. Deadlines and retries use the steady clock, so
// setting the system clock neither cuts off a client nor delays a flush.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One connection answers one request. While out is empty the loop polls for reading; once it is
// filled, for writing, with sent as the position in it. Nothing here closes fd by itself, so a
// Client can be moved into the vector, and the loop must close the descriptor before erasing it.
struct Client {
    int fd = -1;
    std::string in, out;
    size_t sent = 0;
    clock_type::time_point deadline;
    bool gone = false; // left, or its socket failed: closed at the turn's end
    // /api/history, made a part at a time as the socket takes it: the
    // client holds a part, never the whole range it asked for.
    bool streaming = false;
    HistoryStream history;
    // When the connection was accepted; the limit of stream_seconds counts from here, however fast
    // the client reads.
    clock_type::time_point since;
};

// A negative fd means no connection, and next_try says when to make one. An open fd is not yet a
// watched guard: that takes the hello line.
struct Guard {
    int fd = -1;
    std::string in;
    bool said_away = false; // "waiting" said for this absence
    bool first = true;      // the next line is the connection's first
    std::string last_reason;
    clock_type::time_point next_try;
    clock_type::time_point last_data; // when the stream last gave bytes
};

// Everything the loop works on, passed by reference to the functions below. One thread owns it, so
// there are no locks, and a function that blocks would hold up the guard's stream and every
// client.
struct Web {
    const WebOptions *o;
    Store store;
    Now now;
    Guard guard;
    std::string password;
    std::string listen_host;        // the ADDR of --listen
    std::vector<std::string> names; // what else a Host may say (host_allowed)
    FILE *request_log = nullptr;
    std::string flush_problem;
};

void say_away(Web &w, const std::string &reason) {
    // A retry each second that fails for the same reason prints one line, not one a second; a new
    // reason is printed. The hello resets this.
    if (w.guard.said_away && reason == w.guard.last_reason)
        return;
    fprintf(stderr, "orvex-web: %s: %s; waiting for the guard\n", w.o->socket.c_str(),
            reason.c_str());
    w.guard.said_away = true;
    w.guard.last_reason = reason;
}

// Ends a connection from whatever state it is in. Setting fd to -1 also tells the loop in
// guard_read to stop, since this can be called from inside take_line.
void guard_close(Web &w, const std::string &reason, double retry_seconds) {
    if (w.guard.fd >= 0)
        close(w.guard.fd);
    w.guard.fd = -1;
    // Half a line left over must not be joined to the first line of the next connection.
    w.guard.in.clear();
    // Only a connection that had its hello began a run in the store, so only that one ends a run
    // and is reported as lost.
    if (w.now.watching) {
        w.now.watching = false;
        w.now.since = wall_now();
        store_run_end(w.store);
        say_away(w, reason);
    }
    w.guard.next_try = clock_type::now() + std::chrono::milliseconds(int(retry_seconds * 1000));
}

void guard_connect(Web &w) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path needs a zero after it within sun_path; the structure was zeroed above, so copying a
    // shorter path leaves one.
    if (w.o->socket.size() >= sizeof addr.sun_path) {
        say_away(w, "the path is too long for a socket");
        w.guard.next_try = clock_type::now() + std::chrono::seconds(1);
        return;
    }
    memcpy(addr.sun_path, w.o->socket.c_str(), w.o->socket.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A connect on a local socket either succeeds or fails at once, even a non-blocking one, so
    // there is no pending state to poll for.
    bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    bool said = connected && send(fd, "watch\n", 6, MSG_NOSIGNAL) == 6;
    if (connected && !said && (errno == EPIPE || errno == ECONNRESET)) {
        // The guard answered as to orvexctl and closed before our word
        // went: ask again at once.
        close(fd);
        w.guard.next_try = clock_type::now() + std::chrono::milliseconds(50);
        return;
    }
    if (!said) {
        // The reason is taken before close, which may change errno.
        say_away(w, strerror(errno));
        if (fd >= 0)
            close(fd);
        w.guard.next_try = clock_type::now() + std::chrono::seconds(1);
        return;
    }
    w.guard.fd = fd;
    // The connection is open but not yet watched; take_line sets watching when the hello comes.
    w.guard.first = true;
}

void take_line(Web &w, std::string line) {
    Event e;
    bool first = w.guard.first;
    w.guard.first = false;
    // Must be worked out before the line is moved into parse_event. Only the first line of a
    // connection can be a status answer.
    bool status_answer = first && line.find("\"guard\"") != std::string::npos;
    // A later line that does not parse is dropped and the stream goes on.
    if (!parse_event(std::move(line), e)) {
        // The guard took us for orvexctl (its answer came before our word):
        // ask again at once.
        if (status_answer)
            guard_close(w, "answered as orvexctl", 0.05);
        return;
    }
    // A hello starts a run in the store even when we are already watching, but the time of the
    // change and the message are set only on the way from away to watching.
    if (e.kind == "hello") {
        store_run_begin(w.store, e.time);
        if (!w.now.watching) {
            w.now.watching = true;
            w.now.since = wall_now();
            // Counts only a return after an absence that was reported, so the first connection at
            // a quiet start is not a reconnect.
            if (w.guard.said_away)
                w.now.reconnects++;
            fprintf(stderr, "orvex-web: watching the guard on %s\n", w.o->socket.c_str());
            w.guard.said_away = false;
            w.guard.last_reason.clear();
        }
        // Has to come before the loop below, which reads the link's state as the hello has just
        // set it.
        now_take(w.now, e);
        store_take(w.store, e);
        // What the guard says of the link at the start is part of the history.
        for (const char *state : {"lost", "silent"}) {
            bool down = std::string(state) == "lost" ? !w.now.link_up : w.now.node_silent;
            if (!down)
                continue;
            Event l;
            l.time = e.time;
            l.kind = "link";
            l.value = state;
            // The event is made here and did not come from the guard, so its JSON line is written
            // by hand for the store.
            l.line = "{\"time\":" + std::to_string(e.time) + ",\"kind\":\"link\",\"state\":\"" +
                     state + "\"}";
            store_take(w.store, l);
        }
        return;
    }
    if (!w.now.watching)
        return; // no hello yet: not the guard's stream
    // The current state takes the event first, because the next call moves it away.
    now_take(w.now, e);
    store_take(w.store, std::move(e));
}

// Reads until the socket is empty, cutting lines as they come. For "a", "b" and an unfinished "c",
// the first two are handled and "c" stays in the buffer for the next read.
void guard_read(Web &w) {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(w.guard.fd, buf, sizeof buf, 0);
        if (n == 0) {
            guard_close(w, "the guard closed the watch", 1);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                guard_close(w, strerror(errno), 1);
            return;
        }
        w.guard.in.append(buf, size_t(n));
        w.guard.last_data = clock_type::now();
        size_t start = 0, nl;
        // The descriptor is tested on every turn since take_line may close the connection, which
        // also empties the buffer that start points into.
        while (w.guard.fd >= 0 && (nl = w.guard.in.find('\n', start)) != std::string::npos) {
            take_line(w, w.guard.in.substr(start, nl - start));
            start = nl + 1;
        }
        if (w.guard.fd < 0)
            return;
        // Erased once per read rather than once per line, which would move the rest of the buffer
        // each time.
        w.guard.in.erase(0, start);
        // What is left is a single unfinished line, so this bounds the memory a stream without
        // line ends can take.
        if (w.guard.in.size() > watch_line_max) {
            guard_close(w, "a line of the watch stream is too long", 1);
            return;
        }
    }
}

int listen_on(const std::string &address, std::string &why) {
    // Searching from the right keeps the colons of an IPv6 address in the host: [::1]:8080 gives
    // ::1 and 8080 once the brackets are off.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        why = "--listen " + address + ": give ADDR:PORT";
        return -1;
    }
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // getaddrinfo takes an empty port and wraps one past 65535: we would
    // say one address and serve on another.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) < 1 ||
        std::stol(port) > 65535) {
        why = "--listen " + address + ": the port must be a number from 1 to 65535";
        return -1;
    }
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_PASSIVE and no host, getaddrinfo gives the wildcard address, so ":8080" listens on
    // every interface.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        why = "--listen " + address + ": " + gai_strerror(rc);
        return -1;
    }
    // Only the first address found is used, so a name with several addresses is served on one of
    // them.
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // Lets a restart bind the port while connections of the last run are still in TIME_WAIT.
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) < 0 || listen(fd, 16) < 0) {
        // The message is built before close, while errno still belongs to the call that failed.
        why = "--listen " + address + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// The checks run from method to Host to password, and only then is the path looked at, so a
// refused request learns nothing of what exists. The status goes out through code for the request
// log. For the history only the head is returned, and the client is marked to stream the rest.
std::string answer(Web &w, const Request &r, int &code, Client &c) {
    code = 200;
    if (r.method != "GET" && r.method != "HEAD") {
        code = 405;
        return http_answer(405, "text/plain; charset=utf-8", "GET only\n", "Allow: GET, HEAD\r\n");
    }
    // A browser always says which host it asked for; a name of another
    // site's that resolves here is turned away before anything is read.
    if (!r.has_host && r.version != "HTTP/1.0") {
        code = 400;
        return http_answer(400, "text/plain; charset=utf-8", "a Host header is needed\n");
    }
    if (r.has_host && !host_allowed(r.host, w.listen_host, w.names)) {
        code = 421;
        return http_answer(421, "text/plain; charset=utf-8",
                           "orvex-web answers for " + w.o->listen +
                               ", localhost and this board's name, not for " + r.host +
                               " (another name of the board's: orvex-web --host NAME)\n");
    }
    // An empty password means none is asked for; web_run allows that only on a loopback address.
    if (!w.password.empty() && !basic_allows(r.authorization, w.password)) {
        code = 401;
        return http_answer(401, "text/plain; charset=utf-8", "a password is needed\n",
                           "WWW-Authenticate: Basic realm=\"orvex\", charset=\"UTF-8\"\r\n");
    }
    std::string body;
    double wall = wall_now();
    if (r.path == "/")
        return http_answer(200, "text/html; charset=utf-8", page_html(w.store, w.now, wall));
    if (r.path == "/metrics")
        return http_answer(200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(w.now));
    if (r.path == "/api/history") {
        std::string f = query_value(r.query, "from"), t = query_value(r.query, "to");
        char *end = nullptr;
        // The end is read first because the start defaults to a day before it: with only
        // to=1000000 given, from becomes 913600.
        double to = t.empty() ? wall : strtod(t.c_str(), &end);
        // Anything after the number, as in "12x", leaves end short of the string's end and refuses
        // the request.
        bool bad = !t.empty() && (end == nullptr || *end != '\0');
        double from = f.empty() ? to - 86400 : strtod(f.c_str(), &end);
        bad = bad || (!f.empty() && (end == nullptr || *end != '\0'));
        // Written as a negation so that "nan", which strtod accepts, is refused as well: a
        // comparison with NaN is false. The longest range is 366 days, so a leap year fits.
        if (bad || !(from <= to) || to - from > 366 * 86400.0) {
            code = 400;
            return http_answer(400, "text/plain; charset=utf-8",
                               "from and to are seconds since the epoch, from <= to, at most a "
                               "year apart\n");
        }
        // A HEAD request gets the same head but no body, so it must not start the stream.
        c.streaming = r.method == "GET";
        c.history = history_stream(from, to);
        // The length is not known before the history has been read, hence chunks, which next_part
        // makes.
        return http_head(200, "application/json", "Transfer-Encoding: chunked\r\n");
    }
    code = 404;
    return http_answer(404, "text/plain; charset=utf-8", "not here\n");
}

void client_read(Web &w, Client &c) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(c.fd, buf, sizeof buf, 0)) > 0 && c.in.size() < request_max)
        c.in.append(buf, size_t(n));
    // An answer is already on its way; further input is not parsed as a second request.
    if (!c.out.empty())
        return;
    // The client's end may come in the same read as its request (a script's
    // send and shutdown, `printf ... | socat`): what came is asked first,
    // answered, and the connection closed once the answer is out.
    Request r;
    // Positive means a whole request, zero that more is to come, negative that it is not HTTP.
    int whole = parse_request(c.in, r);
    if (n == 0 && whole == 0) {
        c.gone = true; // left before asking
        return;
    }
    int code = 0;
    // Still incomplete at the size limit: it is answered now, as the buffer is not let grow
    // further.
    if (whole == 0 && c.in.size() >= request_max) {
        code = 431;
        c.out = http_answer(431, "text/plain; charset=utf-8", "request too large\n");
    } else if (whole < 0) {
        code = 400;
        c.out = http_answer(400, "text/plain; charset=utf-8", "not HTTP\n");
    } else if (whole > 0) {
        c.out = answer(w, r, code, c);
        // Keeps the head up to and including the blank line, whose four bytes are the 4 added
        // here.
        if (r.method == "HEAD")
            c.out = c.out.substr(0, c.out.find("\r\n\r\n") + 4);
    }
    // A code of zero means the request is not complete yet, so nothing is logged until there is an
    // answer.
    if (code != 0 && w.request_log != nullptr) {
        fprintf(w.request_log, "%s %s %d\n", r.method.c_str(),
                (r.path + (r.query.empty() ? "" : "?" + r.query)).c_str(), code);
        fflush(w.request_log);
    }
}

// The next part of a streamed answer, as a chunk of HTTP's chunked
// encoding; the last one ends with the empty chunk.
void next_part(Web &w, Client &c) {
    std::string body;
    bool more = history_more(w.store, c.history, body);
    char size[32];
    // The size of a chunk is in hexadecimal and counts only the data, not the line ends: 4096
    // bytes are announced as 1000.
    snprintf(size, sizeof size, "%zx\r\n", body.size());
    // An empty part must not be written as a chunk, because a chunk of size zero ends the whole
    // answer.
    c.out = body.empty() ? "" : size + body + "\r\n";
    if (!more) {
        c.out += "0\r\n\r\n";
        c.streaming = false;
    }
    c.sent = 0;
}

void say_flush(Web &w, const std::string &problem) {
    // Speaks only when the problem changes, so a full disk is reported once and not at each flush.
    // An empty problem means the flush succeeded.
    if (problem == w.flush_problem)
        return;
    if (problem.empty())
        fprintf(stderr, "orvex-web: %s: the history is written again\n", w.o->db.c_str());
    else
        fprintf(stderr, "orvex-web: %s; the history waits in memory\n", problem.c_str());
    w.flush_problem = problem;
}

double seconds_of(clock_type::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Rounds up: 2.4 ms becomes 3. Rounded down, poll would wake just before the moment and the loop
// would spin until it came.
int ms_until(clock_type::time_point t, clock_type::time_point now) {
    if (t <= now)
        return 0;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
}

} // namespace

// How long after its due time a flush should wait so that it falls in a quiet spell of the guard's
// stream. Before the due time, or when the stream is already quiet, the answer is 0.
double flush_delay(double due, double now, double last_data, double period) {
    if (now < due || now - last_data >= flush_quiet_seconds)
        return 0;
    // Waits for the quiet spell but no longer than one period past the due time: due at 100 with a
    // period of 5, the flush comes by 105 even if data never pauses.
    return std::min(last_data + flush_quiet_seconds, due + period) - due;
}

// Sets up in an order that lets each failure return 1 before anything is served: password, store,
// listener, request log. Then it runs the loop, which ends only on SIGTERM or SIGINT.
int web_run(const WebOptions &o) {
    Web w;
    w.o = &o;
    std::string host = o.listen.substr(0, o.listen.rfind(':'));
    w.listen_host = host;
    w.names = o.hosts;
    // Zeroed and filled to one byte less than its size, so a name that was cut still ends in a
    // zero.
    char board[256] = "";
    if (gethostname(board, sizeof board - 1) == 0 && board[0] != '\0') {
        w.names.push_back(board);
        w.names.push_back(std::string(board) + ".local");
    }
    std::string why;
    std::string pw_file = o.password_file;
    const char *credentials = getenv("CREDENTIALS_DIRECTORY");
    // The option outranks the credential that systemd can hand to a service. A credential that is
    // not there is no error; the loopback rule below then decides.
    if (pw_file.empty() && credentials != nullptr) {
        std::string c = std::string(credentials) + "/web-password";
        if (access(c.c_str(), F_OK) == 0)
            pw_file = c;
    }
    if (!pw_file.empty()) {
        why = read_password(pw_file, w.password);
        if (!why.empty()) {
            fprintf(stderr, "orvex-web: --password-file %s\n", why.c_str());
            return 1;
        }
    } else if (!loopback_address(host)) {
        fprintf(stderr,
                "orvex-web: --listen %s is not a loopback address: it needs a password "
                "(--password-file FILE, or the credential web-password)\n",
                o.listen.c_str());
        return 1;
    }
    char started[32];
    time_t t0 = time(nullptr);
    struct tm tm;
    strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime_r(&t0, &tm));
    why = store_open(w.store, o.db,
                     "pid " + std::to_string(getpid()) + ", serving http://" + o.listen +
                         "/ since " + started);
    if (!why.empty()) {
        fprintf(stderr, "orvex-web: %s\n", why.c_str());
        return 1;
    }
    int listener = listen_on(o.listen, why);
    if (listener < 0) {
        fprintf(stderr, "orvex-web: %s\n", why.c_str());
        return 1;
    }
    if (!o.request_log.empty()) {
        w.request_log = fopen(o.request_log.c_str(), "ae");
        if (w.request_log == nullptr) {
            fprintf(stderr, "orvex-web: %s: %s\n", o.request_log.c_str(), strerror(errno));
            return 1;
        }
    }
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    // The signals must be blocked for signalfd to receive them; otherwise they would end the
    // process without the last flush.
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    // The start counts as the beginning of the absence, so until the first hello the page can say
    // since when nothing is watched.
    w.now.since = wall_now();
    fprintf(stderr, "orvex-web: serving http://%s/ (history in %s)\n", o.listen.c_str(),
            o.db.c_str());
    std::vector<Client> clients;
    clock_type::time_point next_flush = clock_type::now() + std::chrono::seconds(o.flush_seconds);
    const std::chrono::duration<double> period(o.flush_seconds);
    w.guard.next_try = clock_type::now();
    for (;;) {
        clock_type::time_point now = clock_type::now();
        if (w.guard.fd < 0 && now >= w.guard.next_try)
            guard_connect(w);
        // Worked out again on each turn, as data that has come since the last one may have moved
        // the flush later.
        clock_type::time_point flush_at =
            next_flush +
            std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(
                flush_delay(seconds_of(next_flush), seconds_of(now), seconds_of(w.guard.last_data),
                            period.count())));
        if (now >= flush_at) {
            say_flush(w, store_flush(w.store));
            // Counted from now and not from the old due time, so a late flush is not followed by a
            // burst to catch up.
            next_flush = now + std::chrono::seconds(o.flush_seconds);
            flush_at = next_flush;
        }
        std::vector<struct pollfd> fds;
        // The first three places are fixed: signals, guard, listener. Client i is at i + 3, which
        // the loops below rely on. poll ignores a negative descriptor, so an absent guard or a
        // full house keeps its place.
        fds.push_back({signals, POLLIN, 0});
        fds.push_back({w.guard.fd, POLLIN, 0});
        fds.push_back({clients.size() < clients_max ? listener : -1, POLLIN, 0});
        int wait = ms_until(flush_at, now);
        if (w.guard.fd < 0)
            wait = std::min(wait, ms_until(w.guard.next_try, now));
        for (const Client &c : clients) {
            fds.push_back({c.fd, short(c.out.empty() ? POLLIN : POLLOUT), 0});
            // The nearest deadline bounds the wait, so a silent client is closed on time though
            // nothing happens on its socket.
            wait = std::min(wait, ms_until(c.deadline, now));
        }
        int ready = poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) {
            perror("orvex-web: poll");
            // Keeps a lasting failure of poll from turning the loop into a busy one.
            sleep(1);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // What is still in memory is written before the store is closed. Clients in the middle
            // of an answer are not waited for.
            say_flush(w, store_flush(w.store));
            store_close(w.store);
            return 0;
        }
        if (w.guard.fd >= 0 && fds[1].revents != 0)
            guard_read(w);
        if (fds[2].revents & POLLIN) {
            int fd;
            // Takes every waiting connection up to the limit; the listener does not block, so
            // accept4 fails once none is left.
            while (clients.size() < clients_max &&
                   (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                Client c;
                c.fd = fd;
                c.since = clock_type::now();
                c.deadline = c.since + std::chrono::seconds(client_seconds);
                clients.push_back(std::move(c));
            }
        }
        // Taken again because poll may have slept for long, and the deadlines below are judged by
        // it.
        now = clock_type::now();
        // Clients accepted in this turn have no entry in fds yet, so the loop stops before them;
        // they are polled in the next turn.
        for (size_t i = 0; i < clients.size() && i + 3 < fds.size(); i++) {
            Client &c = clients[i];
            if (fds[i + 3].fd != c.fd)
                break;
            if (fds[i + 3].revents & (POLLIN | POLLHUP | POLLERR))
                if (c.out.empty())
                    client_read(w, c);
            // A few parts a turn at most: the guard's stream and the other
            // clients are served between them.
            for (int parts = 0; !c.gone && !c.out.empty() && parts < 4;) {
                // The current part is fully sent. A plain answer ends here, a stream asks for its
                // next part and sends it in the same turn.
                if (c.sent >= c.out.size()) {
                    if (!c.streaming)
                        break;
                    next_part(w, c);
                    parts++;
                }
                ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    c.sent += size_t(n);
                    // Each send that takes bytes gives a stream 10 more seconds, but not beyond
                    // 600 from its start. A plain answer keeps the deadline set when it was
                    // accepted.
                    if (c.streaming)
                        c.deadline = std::min(now + std::chrono::seconds(client_seconds),
                                              c.since + std::chrono::seconds(stream_seconds));
                } else {
                    // A full socket or an interruption is no failure: the rest stays in out and
                    // goes when poll says there is room.
                    if (n < 0 && errno != EAGAIN && errno != EINTR)
                        c.gone = true;
                    break;
                }
            }
        }
        // Closing is a pass of its own, since erasing in the loop above would shift the clients
        // against their entries in fds. After an erase, i already points at the next client.
        for (size_t i = 0; i < clients.size();) {
            Client &c = clients[i];
            // A stream whose part is sent is not done; only next_part clears streaming, after the
            // closing chunk.
            bool done = !c.out.empty() && c.sent >= c.out.size() && !c.streaming;
            if (done || c.gone || now >= c.deadline) {
                if (done)
                    shutdown(c.fd, SHUT_WR);
                close(c.fd);
                clients.erase(clients.begin() + long(i));
            } else
                i++;
        }
    }
}

// Returns an empty string when the options are good, "usage" when help is asked for, and otherwise
// the problem in words, at the first one found.
std::string web_parse_args(int argc, char **argv, WebOptions &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, which works because the lambda holds i by
        // reference. A missing value comes back as the problem.
        auto value = [&](std::string &into) {
            if (i + 1 >= argc)
                return a + " needs a value";
            into = argv[++i];
            return std::string();
        };
        std::string problem, flush;
        if (a == "--socket")
            problem = value(o.socket);
        else if (a == "--listen")
            problem = value(o.listen);
        else if (a == "--db")
            problem = value(o.db);
        else if (a == "--password-file")
            problem = value(o.password_file);
        else if (a == "--request-log")
            problem = value(o.request_log);
        else if (a == "--host") {
            std::string name;
            problem = value(name);
            if (problem.empty() &&
                (name.empty() || name.find_first_of(" /:[]@") != std::string::npos))
                problem = "--host " + name + ": give a host name, without a port";
            o.hosts.push_back(name);
        } else if (a == "--flush-seconds") {
            problem = value(flush);
            char *end = nullptr;
            long n = problem.empty() ? strtol(flush.c_str(), &end, 10) : 0;
            // Refuses a value without digits and one with something after them, such as "5s",
            // besides numbers outside the range. The first test leaves the message about a missing
            // value as it is.
            if (problem.empty() && (end == flush.c_str() || *end != '\0' || n < 1 || n > 60))
                problem = "--flush-seconds must be from 1 to 60, got '" + flush + "'";
            o.flush_seconds = int(n);
        } else if (a == "--help" || a == "-h")
            return "usage";
        else
            problem = "unknown option '" + a + "'";
        if (!problem.empty())
            return problem;
    }
    return "";
}
