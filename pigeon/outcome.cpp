// outcome: what a server's answers mean for one mail, as a pure function.
#include "pigeon/pigeon.h"

#include <curl/curl.h>

namespace {

bool is(const SmtpReply &r, const char *command) { return r.command == command; }

// The reply to the end of the message, or to each recipient; null: none came.
const SmtpReply *reply_to(const SmtpTry &t, const char *command) {
    const SmtpReply *found = nullptr;
    for (const SmtpReply &r : t.replies)
        if (is(r, command))
            found = &r;
    return found;
}

const SmtpReply *reply_for_recipient(const SmtpTry &t, const std::string &address) {
    const SmtpReply *found = nullptr;
    for (const SmtpReply &r : t.replies)
        if (r.command == "RCPT" && r.argument == address)
            found = &r;
    return found;
}

bool tls_failure(int code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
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

// What a refusal of each step says, for a person: the step and the answer.
std::string refusal(const std::string &host, const SmtpReply &r, const std::string &from) {
    // 530 at any step: the server wants a login it did not get (no USER, or
    // a server that offered no way to log in).
    if (r.code == 530)
        return host + " requires a login: " + r.line;
    const std::string &c = r.command;
    std::string what = c == ""           ? "greets with a refusal"
                       : c == "EHLO"     ? "refused our greeting"
                       : c == "STARTTLS" ? "refused TLS (STARTTLS)"
                       : c == "AUTH"     ? "refused the login"
                       : c == "MAIL"     ? "refused the sender " + from
                       : c == "DATA"     ? "refused to take the mail"
                       : c == "."        ? "refused the mail"
                                         : "answered " + c;
    return host + " " + what + ": " + r.line;
}

} // namespace

MailOutcome smtp_outcome(const SmtpTry &t, const std::vector<std::string> &recipients,
                         const std::string &host, const std::string &from) {
    MailOutcome o;
    // The recipients first: each has its own answer when it came.
    std::vector<std::string> unanswered;
    std::string deferred; // the first recipient's answer that asks to come again
    for (const std::string &a : recipients) {
        const SmtpReply *r = reply_for_recipient(t, a);
        if (r == nullptr) {
            unanswered.push_back(a);
        } else if (r->code >= 500) {
            o.refused.push_back({a, r->line});
        } else if (r->code >= 200 && r->code < 300) {
            o.accepted.push_back(a);
        } else {
            o.later.push_back(a);
            if (deferred.empty())
                deferred = host + " answered " + a + " with " + r->line;
        }
    }
    const SmtpReply *end = reply_to(t, ".");
    if (end != nullptr && end->code >= 200 && end->code < 300) {
        o.fate = MailFate::delivered;
        o.answer = end->line;
        // (A recipient whose answer was not seen shared the mail's.)
        o.accepted.insert(o.accepted.end(), unanswered.begin(), unanswered.end());
        o.why = deferred;
        return o;
    }
    // From here on the mail went to nobody: whoever was to get it still is.
    std::vector<std::string> waiting = o.accepted;
    waiting.insert(waiting.end(), o.later.begin(), o.later.end());
    waiting.insert(waiting.end(), unanswered.begin(), unanswered.end());
    o.accepted.clear();
    o.later.clear();
    if (end != nullptr && end->code >= 500) {
        o.fate = MailFate::refused;
        o.why = refusal(host, *end, from);
        o.answer = end->line;
        return o;
    }
    o.later = waiting;
    if (end != nullptr) { // 4xx: the mail as a whole is to go again
        o.fate = MailFate::waiting;
        o.why = host + " answered the mail with " + end->line;
        return o;
    }
    if (tls_failure(t.curl_code)) {
        o.fate = MailFate::held;
        o.why = "TLS with " + host + ": " + t.curl_error;
        return o;
    }
    // The last refusal before the end, and the step it answered.
    const SmtpReply *bad = nullptr;
    for (const SmtpReply &r : t.replies)
        if (r.code >= 400 && r.command != "RCPT" && r.command != "QUIT")
            bad = &r;
    if (bad != nullptr) {
        bool lasting = bad->code >= 500;
        // A server that will not take the mail itself (DATA) refuses this
        // mail; any other lasting refusal is the account's or the server's
        // and holds every mail until a person mends it.
        o.fate = !lasting                 ? MailFate::waiting
                 : bad->command == "DATA" ? MailFate::refused
                                          : MailFate::held;
        o.why = refusal(host, *bad, from);
        if (o.fate == MailFate::refused) {
            o.answer = bad->line;
            o.later.clear();
        }
        return o;
    }
    if (!deferred.empty()) {
        o.fate = MailFate::waiting;
        o.why = deferred;
        return o;
    }
    if (o.later.empty() && !o.refused.empty()) {
        // Every recipient refused, each said by address: nothing is left.
        o.fate = MailFate::refused;
        o.why = host + " refused every recipient";
        return o;
    }
    switch (t.curl_code) {
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
    case CURLE_REMOTE_ACCESS_DENIED:
        o.fate = MailFate::held;
        o.why = host + " refused the login: " + t.curl_error;
        return o;
    case CURLE_COULDNT_RESOLVE_HOST:
        o.fate = MailFate::waiting;
        o.why = "cannot find " + host + ": " + t.curl_error;
        return o;
    case CURLE_OPERATION_TIMEDOUT:
        o.fate = MailFate::waiting;
        o.why = host + " did not answer in time" +
                (t.last_command.empty()  ? std::string()
                 : t.last_command == "." ? std::string(" (after the mail's end)")
                                         : " (after " + t.last_command + ")");
        return o;
    default:
        // Anything else is no word from the server: the mail waits.
        o.fate = MailFate::waiting;
        o.why = "cannot reach " + host + ": " + t.curl_error;
        return o;
    }
}
