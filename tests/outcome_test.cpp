// What a server's answers mean for a mail: one table of transcripts.
#include "pigeon/pigeon.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

// Builds one server answer by hand. The code and the line are given separately, so a row must keep
// them in step, as in 550 with "550 5.1.1 no such user". The argument comes last and defaults to
// empty, because in these transcripts only RCPT carries one.
SmtpReply r(const char *command, int code, const char *line, const char *argument = "") {
    SmtpReply reply;
    reply.command = command;
    reply.argument = argument;
    reply.code = code;
    reply.line = line;
    return reply;
}

// The start of a session that went well up to the sender.
std::vector<SmtpReply> to_mail() {
    // The greeting has an empty command because it answers nothing the client sent. EHLO comes
    // twice: after STARTTLS the client has to introduce itself again inside TLS, and here only
    // that second answer offers AUTH.
    return {r("", 220, "220 smtp.example.org ESMTP"),
            r("EHLO", 250, "250 SMTPUTF8"),
            r("STARTTLS", 220, "220 go ahead"),
            r("EHLO", 250, "250 AUTH PLAIN LOGIN"),
            r("AUTH", 235, "235 2.7.0 Authentication successful"),
            r("MAIL", 250, "250 OK")};
}

// Both lists are taken by value, so appending changes only the local copy and a row can extend
// to_mail() without touching another row. The additions go at the end, which matters because the
// last reply decides what the client was waiting for.
std::vector<SmtpReply> with(std::vector<SmtpReply> v, std::vector<SmtpReply> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// One row of the table: the replies, curl code and curl error are what goes in, and the fields
// from the fate onwards are what must come out. The recipients are not part of the row; the loop
// chooses them.
struct OutcomeCase {
    const char *name;
    std::vector<SmtpReply> replies;
    int curl_code;
    const char *curl_error;
    MailFate fate;
    // The first is the reason to show, empty when nobody is left to try again and nothing failed
    // as a whole. The second is the server's line on the message itself, kept once that is final:
    // the 250 or the 554 after the final dot, but not the 451, which leaves it empty.
    std::string why, answer;
    // Who got the mail, and who must be tried again.
    std::vector<std::string> accepted, later;
    // Address and the server's own line, for recipients turned down for good at RCPT.
    std::vector<std::pair<std::string, std::string>> refused;
};

// Runs each transcript through smtp_outcome and compares all six parts of the result, so a change
// to one rule shows up in the rows that rest on it.
TEST(SmtpOutcome, EachAnswerAndWhatItMeans) {
    const std::vector<std::string> one = {"a@example.org"},
                                   two = {"a@example.org", "b@example.org"};
    // The text "250 OK" names nobody, so the address in the argument is what ties an answer to its
    // recipient.
    auto rcpt_ok = [](const char *a) { return r("RCPT", 250, "250 OK", a); };
    // 354 is an intermediate answer: the server now expects the text and will answer once more
    // after the final dot. A transcript that ends here is therefore a mail whose fate is unknown.
    const SmtpReply data = r("DATA", 354, "354 End data with <CR><LF>.<CR><LF>");
    // The reply code decides before the curl code does: CURLE_LOGIN_DENIED comes with 535, which
    // holds the mail, and with 454, which leaves it waiting. A 5xx to the greeting, the login or
    // the sender holds the mail for everyone, while a 5xx to all recipients or to the message
    // refuses it. TLS failures hold it too, since another attempt meets the same setup; an
    // unreachable or silent server only makes it wait.
    OutcomeCase cases[] = {
        {"accepted",
         with(to_mail(),
              {rcpt_ok("a@example.org"), data, r(".", 250, "250 2.0.0 Ok: queued as 4F3A")}),
         CURLE_OK,
         "",
         MailFate::delivered,
         "",
         "250 2.0.0 Ok: queued as 4F3A",
         {"a@example.org"},
         {},
         {}},
        {"one of two recipients refused",
         with(to_mail(),
              {rcpt_ok("a@example.org"), r("RCPT", 550, "550 5.1.1 no such user", "b@example.org"),
               data, r(".", 250, "250 Ok")}),
         CURLE_OK,
         "",
         MailFate::delivered,
         "",
         "250 Ok",
         {"a@example.org"},
         {},
         {{"b@example.org", "550 5.1.1 no such user"}}},
        {"one recipient to come again",
         with(to_mail(),
              {rcpt_ok("a@example.org"), r("RCPT", 450, "450 4.2.1 mailbox busy", "b@example.org"),
               data, r(".", 250, "250 Ok")}),
         CURLE_OK,
         "",
         MailFate::delivered,
         "smtp.example.org answered b@example.org with 450 4.2.1 mailbox busy",
         "250 Ok",
         {"a@example.org"},
         {"b@example.org"},
         {}},
        {"every recipient refused",
         with(to_mail(), {r("RCPT", 550, "550 no", "a@example.org"),
                          r("RCPT", 553, "553 never", "b@example.org")}),
         CURLE_RECV_ERROR,
         "RCPT failed: 553",
         MailFate::refused,
         "smtp.example.org refused every recipient",
         "",
         {},
         {},
         {{"a@example.org", "550 no"}, {"b@example.org", "553 never"}}},
        {"the greeting refuses for now (421)",
         {r("", 421, "421 4.3.2 try again later")},
         CURLE_WEIRD_SERVER_REPLY,
         "Got unexpected reply",
         MailFate::waiting,
         "smtp.example.org greets with a refusal: 421 4.3.2 try again later",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"no service at all (554 greeting)",
         {r("", 554, "554 no SMTP service here")},
         CURLE_WEIRD_SERVER_REPLY,
         "",
         MailFate::held,
         "smtp.example.org greets with a refusal: 554 no SMTP service here",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"the login refused (535)",
         {r("", 220, "220 hi"), r("EHLO", 250, "250 AUTH PLAIN"),
          r("AUTH", 535, "535 5.7.8 bad credentials")},
         CURLE_LOGIN_DENIED,
         "Login denied",
         MailFate::held,
         "smtp.example.org refused the login: 535 5.7.8 bad credentials",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"the login needed (530 to MAIL)",
         {r("", 220, "220 hi"), r("EHLO", 250, "250 OK"),
          r("MAIL", 530, "530 5.7.0 Authentication required")},
         CURLE_SEND_ERROR,
         "MAIL failed: 530",
         MailFate::held,
         "smtp.example.org requires a login: 530 5.7.0 Authentication required",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"the login fails for now (454)",
         {r("", 220, "220 hi"), r("EHLO", 250, "250 AUTH PLAIN"),
          r("AUTH", 454, "454 4.7.0 try later")},
         CURLE_LOGIN_DENIED,
         "Login denied",
         MailFate::waiting,
         "smtp.example.org refused the login: 454 4.7.0 try later",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"the sender refused (553)",
         with({r("", 220, "220 hi"), r("EHLO", 250, "250 OK")},
              {r("MAIL", 553, "553 5.7.1 not yours")}),
         CURLE_SEND_ERROR,
         "MAIL failed: 553",
         MailFate::held,
         "smtp.example.org refused the sender kitchen@example.org: 553 5.7.1 not yours",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"the message refused after DATA (554)",
         with(to_mail(), {rcpt_ok("a@example.org"), rcpt_ok("b@example.org"), data,
                          r(".", 554, "554 5.7.1 looks like spam")}),
         CURLE_RECV_ERROR,
         "",
         MailFate::refused,
         "smtp.example.org refused the mail: 554 5.7.1 looks like spam",
         "554 5.7.1 looks like spam",
         {},
         {},
         {}},
        {"the message deferred after DATA (451)",
         with(to_mail(), {rcpt_ok("a@example.org"), rcpt_ok("b@example.org"), data,
                          r(".", 451, "451 4.3.0 local error")}),
         CURLE_RECV_ERROR,
         "",
         MailFate::waiting,
         "smtp.example.org answered the mail with 451 4.3.0 local error",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"no answer after the message (it stalled mid-DATA)",
         with(to_mail(), {rcpt_ok("a@example.org"), rcpt_ok("b@example.org"), data}),
         CURLE_OPERATION_TIMEDOUT,
         "Operation timed out",
         MailFate::waiting,
         "smtp.example.org did not answer in time (after the mail's end)",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"a certificate for another name",
         {r("", 220, "220 hi"), r("EHLO", 250, "250 STARTTLS"), r("STARTTLS", 220, "220 go ahead")},
         CURLE_PEER_FAILED_VERIFICATION,
         "SSL: no alternative certificate subject name matches target host name",
         MailFate::held,
         "TLS with smtp.example.org: SSL: no alternative certificate subject name matches "
         "target host name",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"no STARTTLS offered",
         {r("", 220, "220 hi"), r("EHLO", 250, "250 OK")},
         CURLE_USE_SSL_FAILED,
         "STARTTLS not supported.",
         MailFate::held,
         "TLS with smtp.example.org: STARTTLS not supported.",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"connection refused",
         {},
         CURLE_COULDNT_CONNECT,
         "Failed to connect to smtp.example.org port 587: Connection refused",
         MailFate::waiting,
         "cannot reach smtp.example.org: Failed to connect to smtp.example.org port 587: "
         "Connection refused",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"a name that does not resolve",
         {},
         CURLE_COULDNT_RESOLVE_HOST,
         "Could not resolve host: smtp.example.org",
         MailFate::waiting,
         "cannot find smtp.example.org: Could not resolve host: smtp.example.org",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
        {"the server closes mid-session",
         with(to_mail(), {rcpt_ok("a@example.org")}),
         CURLE_GOT_NOTHING,
         "Server returned nothing",
         MailFate::waiting,
         "cannot reach smtp.example.org: Server returned nothing",
         "",
         {},
         {"a@example.org", "b@example.org"},
         {}},
    };
    for (const OutcomeCase &c : cases) {
        // All rows share the same expectations below, so the name is what tells a failing row from
        // the others.
        SCOPED_TRACE(c.name);
        // Made anew for each row, so no reply or error of the row before is left in it.
        SmtpTry t;
        t.replies = c.replies;
        t.curl_code = c.curl_code;
        // This text reaches the reason only where no reply explains the failure: "Server returned
        // nothing" is quoted after "cannot reach smtp.example.org", but "MAIL failed: 530" gives
        // way to the server's own line.
        t.curl_error = c.curl_error;
        // As the transcript sets it: after the 354 the message's end is awaited.
        t.last_command = t.replies.empty()              ? ""
                         : t.replies.back().code == 354 ? "."
                                                        : t.replies.back().command;
        bool single = std::string(c.name) == "accepted";
        // The host and the sender are passed in because the reasons quote them; the sender appears
        // only where MAIL itself was refused with 553.
        MailOutcome o =
            smtp_outcome(t, single ? one : two, "smtp.example.org", "kitchen@example.org");
        // Compared as numbers, which print readably when they differ.
        EXPECT_EQ(int(o.fate), int(c.fate));
        EXPECT_EQ(o.why, c.why);
        EXPECT_EQ(o.answer, c.answer);
        EXPECT_EQ(o.accepted, c.accepted);
        EXPECT_EQ(o.later, c.later);
        // Empty when the message is refused after DATA, although nobody got it: that refusal
        // concerns the mail and not an address, so the fate and the answer carry it.
        EXPECT_EQ(o.refused, c.refused);
    }
}

} // namespace
