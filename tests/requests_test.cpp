// The guard's side of orvexctl's requests: each line and its answer, the
// test's rate limit and its text, with the clock as a parameter.
#include "orvex/requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// Every case passes its time as t0 plus some seconds, so the clock times in the expected texts
// follow from this value: a hush of 10 minutes begun at t0 ends at 18:42:00.
const time_t t0 = 1797791520; // 2026-12-20 18:32:00 UTC (TZ=UTC in the tests)

// One message handed to start_test, kept so a test can count the messages and read them.
struct Sent {
    std::string subject, text;
};

// The returned Requests keeps a reference to the caller's vector, so `sent` must outlive it.
Requests requests(std::vector<Sent> &sent) {
    Requests r;
    r.kitchen = "upstairs";
    r.host = "pi";
    // Only records the message, so nothing leaves the process when a test request is granted.
    r.start_test = [&sent](const char *subject, const std::string &text) {
        sent.push_back({subject, text});
    };
    return r;
}

TEST(Requests, EachLineAndItsAnswer) {
    std::vector<Sent> sent;
    Requests r = requests(sent);
    // It has no line feed and matches no request. The expected answer has an empty "request", so
    // the long text is not echoed back.
    const std::string too_long(100, 'x');
    // The cases share one Requests and run in order, each starting from the hush the earlier ones
    // left. "hush 5" at 60 s replaces the hush until 18:42:00 with a shorter one: 18:33:00 plus 5
    // minutes is 18:38:00. The refused "hush 30" at 70 s still reports 18:38:00, so a refusal
    // leaves the running hush alone.
    const struct {
        int at;
        const char *line;
        RequestKind kind;
        const char *answer; // "" for none
        const char *log;
    } cases[] = {
        {0, "", REQUEST_STATUS, "", ""},
        {0, "\n", REQUEST_STATUS, "", ""},
        {0, "hush 11\n", REQUEST_ANSWERED,
         R"x({"ok":false,"request":"hush","said":"hush: refused: 11 minutes is longer than HUSH_MAX_MINUTES (10)","until":null})x",
         ""},
        {0, "hush 0\n", REQUEST_ANSWERED,
         R"x({"ok":false,"request":"hush","said":"hush: refused: \"0\" is no number of minutes (1 to HUSH_MAX_MINUTES, 10)","until":null})x",
         ""},
        {0, "hush -3\n", REQUEST_ANSWERED,
         R"x({"ok":false,"request":"hush","said":"hush: refused: \"-3\" is no number of minutes (1 to HUSH_MAX_MINUTES, 10)","until":null})x",
         ""},
        {0, "hush off\n", REQUEST_ANSWERED,
         R"x({"ok":true,"request":"hush off","said":"hush: none was on","until":null})x", ""},
        {0, "hush\n", REQUEST_ANSWERED,
         R"x({"ok":true,"request":"hush","said":"hush: threshold mails held until 18:42:00","until":"2026-12-20T18:42:00+0000"})x",
         "hush: threshold mails held until 18:42:00\n"},
        {60, "hush 5", REQUEST_ANSWERED,
         R"x({"ok":true,"request":"hush","said":"hush: threshold mails held until 18:38:00","until":"2026-12-20T18:38:00+0000"})x",
         "hush: threshold mails held until 18:38:00\n"},
        {70, "hush 30\n", REQUEST_ANSWERED,
         R"x({"ok":false,"request":"hush","said":"hush: refused: 30 minutes is longer than HUSH_MAX_MINUTES (10)","until":"2026-12-20T18:38:00+0000"})x",
         ""},
        {80, "hush off\n", REQUEST_ANSWERED,
         R"x({"ok":true,"request":"hush off","said":"hush: off, threshold mails go out again","until":null})x",
         "hush: off, threshold mails go out again\n"},
        {90, "status\n", REQUEST_ANSWERED,
         R"x({"ok":false,"request":"status","said":"unknown request"})x", ""},
        {90, "hushhush\n", REQUEST_ANSWERED,
         R"x({"ok":false,"request":"hushhush","said":"unknown request"})x", ""},
        {90, too_long.c_str(), REQUEST_ANSWERED,
         R"x({"ok":false,"request":"","said":"the request is longer than any request"})x", ""},
    };
    for (const auto &c : cases) {
        RequestReply reply = request_handle(c.line, r, t0 + c.at);
        EXPECT_EQ(reply.kind, c.kind) << c.line;
        // The table leaves out the line feed that ends each answer; it is added here, except where
        // no answer is expected, which must be wholly empty.
        EXPECT_EQ(reply.answer, *c.answer ? std::string(c.answer) + "\n" : "") << c.line;
        // Only a hush that begins or ends is logged: refusals, and a "hush off" with none on,
        // expect an empty log.
        EXPECT_EQ(reply.log, c.log) << c.line;
    }
    EXPECT_TRUE(sent.empty());
}

TEST(Requests, HushOffTellsWhatToRearm) {
    std::vector<Sent> sent;
    Requests r = requests(sent);
    ASSERT_EQ(request_handle("hush 3\n", r, t0).kind, REQUEST_ANSWERED);
    std::string line;
    // This mail is held back by the hush, which is what marks HUSH_CO2 for rearming below; the
    // other two kinds had none held and stay unmarked.
    EXPECT_FALSE(hush_may_mail(r.hush, r.hush_settings, HUSH_CO2, 1000, 900, t0 + 5, line));
    RequestReply off = request_handle("hush off\n", r, t0 + 6);
    ASSERT_TRUE(off.end.ended);
    EXPECT_FALSE(off.end.rearm[HUSH_ROOM]);
    EXPECT_FALSE(off.end.rearm[HUSH_CO]);
    EXPECT_TRUE(off.end.rearm[HUSH_CO2]);
}

// Refused requests must not restart the wait. The test at 0 s goes, those at 4 s and 9 s are
// refused, and the one at 10 s goes because it is measured from 0 s, not from 9 s.
TEST(Requests, OneTestPerTenSeconds) {
    std::vector<Sent> sent;
    Requests r = requests(sent);
    const struct {
        int at;
        bool goes;
        const char *refusal;
    } cases[] = {
        {0, true, ""},
        {4, false, "refused: the last test went out 4 s ago; one per 10 s at most"},
        {9, false, "refused: the last test went out 9 s ago; one per 10 s at most"},
        {10, true, ""},
        // The clock set back: a test may go, and counts from then.
        {-3600, true, ""},
        {-3599, false, "refused: the last test went out 1 s ago; one per 10 s at most"},
    };
    // The number of tests that should have gone out so far; comparing it after each case shows
    // that a refusal starts nothing and a granted test starts exactly one.
    size_t went = 0;
    for (const auto &c : cases) {
        RequestReply reply = request_handle("test\n", r, t0 + c.at);
        if (c.goes) {
            EXPECT_EQ(reply.kind, REQUEST_TEST) << c.at;
            // A granted test has no answer yet, as the channels' results are not known here;
            // request_test_answer builds one from them.
            EXPECT_EQ(reply.answer, "");
            went++;
        } else {
            EXPECT_EQ(reply.kind, REQUEST_ANSWERED) << c.at;
            json j = json::parse(reply.answer);
            EXPECT_EQ(j["request"], "test");
            EXPECT_EQ(j["ok"], false);
            EXPECT_EQ(j["said"], c.refusal);
            // A refusal still carries the "channels" list, empty, so a reader finds the same key
            // in both kinds of answer.
            EXPECT_EQ(j["channels"], json::array());
        }
        EXPECT_EQ(sent.size(), went) << c.at;
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].subject, "厨房报警测试");
    EXPECT_EQ(sent[0].text, "This is a test of the kitchen alarm of upstairs on pi, sent at "
                            "2026-12-20 18:32:00 +0000 on request (orvexctl test). If it "
                            "reached you, so will an alert.");
    // With no kitchen name the words "of upstairs" drop out whole, leaving no gap or dangling
    // "of".
    EXPECT_EQ(test_text("", "kitchen-pi", t0),
              "This is a test of the kitchen alarm on kitchen-pi, sent at 2026-12-20 18:32:00 "
              "+0000 on request (orvexctl test). If it reached you, so will an alert.");
}

// The first answer is compared as text, so the order of its keys and the closing line feed count;
// the later ones are parsed and only single fields are checked.
TEST(Requests, TheTestsAnswer) {
    EXPECT_EQ(request_test_answer({{"mail", true, "handed to the transport"},
                                   {"mqtt", true, "published on kitchen/alert"}}),
              R"({"channels":[{"channel":"mail","ok":true,"said":"handed to the transport"},)"
              R"({"channel":"mqtt","ok":true,"said":"published on kitchen/alert"}],)"
              R"("ok":true,"request":"test","said":"every channel took the test"})"
              "\n");
    // One failed channel is enough to make the whole answer not ok, even though push took the
    // test.
    json j = json::parse(request_test_answer(
        {{"mail", false, "not sent: pigeon exited with status 75"}, {"push", true, "sent"}}));
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["said"], "a channel did not take it");
    EXPECT_EQ(j["channels"][0]["said"], "not sent: pigeon exited with status 75");
    // No channel at all took it: nothing was proven.
    EXPECT_EQ(json::parse(request_test_answer({}))["ok"], false);
}

// The guard's read of a request line: as it comes, without blocking.
TEST(Requests, TheLineIsReadAsItComes) {
    // A line is complete at its line feed or when the client ends its side, so "hush" alone and
    // even an empty line are valid. Bytes after the line feed are not kept. Forty bytes without a
    // line feed are still waited on, but eighty are refused.
    const struct {
        std::vector<std::string> parts; // sent one after another
        bool end;                       // the client ends its side after them
        std::vector<RequestRead> reads; // after each part (and after the end)
        std::string line;
    } cases[] = {
        {{"test\n"}, false, {REQUEST_LINE}, "test\n"},
        {{"hu", "sh 1", "0\n"}, false, {REQUEST_MORE, REQUEST_MORE, REQUEST_LINE}, "hush 10\n"},
        {{}, true, {REQUEST_LINE}, ""},
        {{"hush"}, true, {REQUEST_MORE, REQUEST_LINE}, "hush"},
        {{"test\nmore after it"}, false, {REQUEST_LINE}, "test\n"},
        {{std::string(40, 'x'), std::string(40, 'x')}, false, {REQUEST_MORE, REQUEST_FAILED}, ""},
    };
    for (const auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The guard's end is made non-blocking because the first read below comes before anything
        // is sent and has to return at once.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        RequestConn conn;
        conn.fd = sv[0];
        EXPECT_EQ(request_read(conn), REQUEST_MORE) << "nothing sent yet";
        // Counts the reads made, one for each part and one more for the client's end, and picks
        // the expected result for each.
        size_t i = 0;
        RequestRead last = REQUEST_MORE;
        for (const std::string &p : c.parts) {
            // Each part is written and read before the next one goes out, so the pieces cannot
            // merge in the socket and the partial states are really seen.
            ASSERT_EQ(write(sv[1], p.data(), p.size()), ssize_t(p.size()));
            last = request_read(conn);
            EXPECT_EQ(last, c.reads[i++]) << p;
        }
        if (c.end) {
            // Closes only the sending direction: the guard's end sees end of file while the client
            // could still receive an answer.
            shutdown(sv[1], SHUT_WR);
            last = request_read(conn);
            EXPECT_EQ(last, c.reads[i++]);
        }
        // Catches a row that lists more results than reads were made, which the loop alone would
        // pass over.
        EXPECT_EQ(i, c.reads.size());
        // The bytes are compared only for a complete line, so the `line` of the refused row is
        // never looked at.
        if (last == REQUEST_LINE) {
            EXPECT_EQ(conn.bytes, c.line);
        }
        close(sv[0]);
        close(sv[1]);
    }
}

} // namespace

// A client that may not hush (orvex-web, which shares the socket's group to
// watch) is refused every form of it, and no hush begins or ends.
TEST(Requests, AClientThatMayNotHushIsRefused) {
    std::vector<Sent> sent;
    Requests r = requests(sent);
    for (const char *line : {"hush\n", "hush 5\n", "hush off\n"}) {
        // The last argument says whether the client may hush. The calls that leave it out are
        // allowed to.
        RequestReply reply = request_handle(line, r, t0, false);
        EXPECT_EQ(reply.kind, REQUEST_ANSWERED) << line;
        json j = json::parse(reply.answer);
        EXPECT_FALSE(j["ok"].get<bool>()) << reply.answer;
        // The text differs from "hush: refused:", used for a bad number of minutes, so this
        // matches the refusal of the client and not of the number.
        EXPECT_NE(j["said"].get<std::string>().find("hush refused"), std::string::npos)
            << reply.answer;
        EXPECT_EQ(reply.log, "") << line;
        EXPECT_FALSE(hush_on(r.hush, t0)) << line;
    }
    // This hush runs until t0 + 180 s, so at t0 + 3 it cannot have run out by itself; only the
    // refused "hush off" could have ended it.
    ASSERT_EQ(request_handle("hush 3\n", r, t0).kind, REQUEST_ANSWERED);
    EXPECT_TRUE(hush_on(r.hush, t0 + 1));
    request_handle("hush off\n", r, t0 + 2, false);
    EXPECT_TRUE(hush_on(r.hush, t0 + 3)) << "a refused hush off ends nothing";
}
