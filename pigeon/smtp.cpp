// smtp: one mail to the server through libcurl, and what the server said.
#include "pigeon/pigeon.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// The commands whose answers tell what became of a mail; a line curl sends
// that is none of them (the halves of an AUTH LOGIN) belongs to the one
// before. Nothing of a line is kept but its verb and a recipient's address:
// the AUTH lines carry the password.
const char *const verbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                             "RCPT", "DATA", "QUIT",     "RSET", "NOOP"};

struct Transcript {
    SmtpTry *t;
    std::string command, argument; // what the next reply answers ("" first: the greeting)
    std::string partial;           // a reply line not yet ended
};

std::string upper_word(const char *p, size_t n) {
    std::string w;
    for (size_t i = 0; i < n && isalpha(static_cast<unsigned char>(p[i])); i++)
        w += char(toupper(static_cast<unsigned char>(p[i])));
    return w;
}

void command_sent(Transcript &tr, const char *p, size_t n) {
    std::string verb = upper_word(p, n);
    if (std::find(std::begin(verbs), std::end(verbs), verb) == std::end(verbs))
        return;
    tr.command = verb;
    tr.argument.clear();
    if (verb == "RCPT") {
        std::string line(p, n);
        size_t open = line.find('<'), close = line.find('>');
        if (open != std::string::npos && close != std::string::npos && close > open)
            tr.argument = line.substr(open + 1, close - open - 1);
    }
    tr.t->last_command = verb;
}

void reply_line(Transcript &tr, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // "250-..." continues a reply; "250 ..." (or a bare code) ends it.
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])) || (line.size() > 3 && line[3] == '-'))
        return;
    SmtpReply r;
    r.command = tr.command;
    r.argument = tr.argument;
    r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    r.line = shown_bytes(line.substr(0, 300), true);
    tr.t->replies.push_back(r);
    // The body follows the 354; the next reply is the mail's own.
    if (tr.command == "DATA" && r.code == 354) {
        tr.command = ".";
        tr.t->last_command = ".";
    }
}

int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    Transcript &tr = *static_cast<Transcript *>(user);
    if (type == CURLINFO_HEADER_OUT) {
        command_sent(tr, data, size);
    } else if (type == CURLINFO_HEADER_IN) {
        tr.partial.append(data, size);
        for (size_t nl; (nl = tr.partial.find('\n')) != std::string::npos;) {
            reply_line(tr, tr.partial.substr(0, nl + 1));
            tr.partial.erase(0, nl + 1);
        }
    }
    return 0;
}

using Clock = std::chrono::steady_clock;

// The message, and whether curl has had the whole of it: from then on the
// server's answer to its end is awaited, which has a bound of its own.
struct Body {
    const std::string *bytes;
    size_t at = 0;
    bool whole = false;
    Clock::time_point started = Clock::now();
    std::chrono::milliseconds before_end{0}; // the bound up to the message's end
    bool timed_out = false;
};

size_t on_read(char *buf, size_t size, size_t n, void *user) {
    Body &b = *static_cast<Body *>(user);
    size_t k = std::min(size * n, b.bytes->size() - b.at);
    memcpy(buf, b.bytes->data() + b.at, k);
    b.at += k;
    b.whole = b.at == b.bytes->size(); // (curl asks no more once it has the size it was told)
    return k;
}

// Called by curl at least once a second whatever it waits for: the bound up
// to the message's end, which curl's own time-outs cannot give apart from
// the long wait for the answer to the end.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Body &b = *static_cast<Body *>(user);
    if (!b.whole && Clock::now() - b.started >= b.before_end)
        b.timed_out = true;
    return b.timed_out ? 1 : 0;
}

// Closes the connection without QUIT: after a try that failed, the server
// is in no state to answer it, and a server that stalls would hold us for
// the whole wait for an answer again (curl waits that long for QUIT's).
// The handle goes with it: nothing of a broken session is reused.
void drop_connection(SmtpSession &s) {
    CURL *c = static_cast<CURL *>(s.curl);
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
        shutdown(sock, SHUT_RDWR);
    curl_easy_cleanup(c);
    s.curl = nullptr;
}

} // namespace

bool smtp_start(SmtpSession &s, std::string &problem) {
    static bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!global || (s.curl == nullptr && (s.curl = curl_easy_init()) == nullptr)) {
        problem = "libcurl cannot be set up";
        return false;
    }
    return true;
}

void smtp_end(SmtpSession &s) {
    // Every mail of the session has its answer: a QUIT would tell us
    // nothing, and its wait is the long one of the message's end.
    if (s.curl != nullptr)
        drop_connection(s);
}

std::string smtp_url(const MailSettings &m, const std::string &ehlo_name) {
    std::string host = m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host;
    return std::string(m.security == MailSecurity::tls ? "smtps://" : "smtp://") + host + ":" +
           std::to_string(mail_port(m)) + "/" + ehlo_name;
}

void smtp_send(SmtpSession &s, const MailSettings &m, const std::string &password,
               const std::string &ehlo_name, const SpoolEntry &e, int timeout_ms, int end_reply_ms,
               SmtpTry &t) {
    t = SmtpTry();
    std::string problem;
    if (!smtp_start(s, problem)) { // (a handle dropped after a failed try)
        t.curl_code = int(CURLE_FAILED_INIT);
        t.curl_error = problem;
        return;
    }
    CURL *c = static_cast<CURL *>(s.curl);
    Transcript tr{&t, "", "", ""};
    Body body{&e.message};
    body.before_end = std::chrono::milliseconds(timeout_ms);
    char error[CURL_ERROR_SIZE] = "";
    std::string url = smtp_url(m, ehlo_name), from = "<" + e.from + ">";
    struct curl_slist *rcpts = nullptr;
    for (const std::string &a : e.to)
        rcpts = curl_slist_append(rcpts, ("<" + a + ">").c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // No proxy from the environment: the mail goes where SERVER says.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     long(m.security == MailSecurity::none ? CURLUSESSL_NONE : CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, m.ca_file.c_str());
    if (!m.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
    // One recipient refused, the others still get the mail (libcurl 7.69
    // names the option ALLLOWFAILS; 8.2 spells it right, with the same value).
    curl_easy_setopt(c, CURLoption(290), 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(e.message.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(500, timeout_ms / 2)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout_ms) + end_reply_ms);
    // The wait for each answer, which the end of a transfer (the reply to
    // the message's end) keeps to on its own (120 s unless set): that one
    // is long, for a server that queues the mail slowly, while on_progress
    // keeps everything before it to `timeout_ms`.
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     long(std::max(1, (end_reply_ms + 999) / 1000)));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // The server's lines, and which command each answered: the code alone
    // does not tell a refused login from a refused recipient.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &tr);
    CURLcode r = curl_easy_perform(c);
    if (!tr.partial.empty())
        reply_line(tr, tr.partial);
    if (body.timed_out) { // our bound, not the caller's abort
        r = CURLE_OPERATION_TIMEDOUT;
        snprintf(error, sizeof error, "no answer within %d ms", timeout_ms);
    }
    t.curl_code = int(r);
    t.curl_error = error[0] != '\0' ? error : curl_easy_strerror(r);
    t.curl_error = shown_bytes(t.curl_error.substr(0, 300), true);
    // Nothing of this mail stays in the handle for the next.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
    curl_slist_free_all(rcpts);
    if (r != CURLE_OK)
        drop_connection(s);
}
