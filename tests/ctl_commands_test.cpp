// orvexctl test and hush against a guard of the test's own in process: the
// line each sends, what each says of the answer, and its exit status. The
// guard's side is the real one (request_handle) where the clock allows.
#include "ctl/ctl.h"
#include "orvex/requests.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// One connection, one request line read (up to its line feed or the
// client's end), one answer from `answer`.
struct Guard {
    // Holds the socket orvex.sock and is passed to orvexctl as DIR. guard_start makes it and
    // guard_stop removes it.
    std::string dir;
    int listener = -1;
    // Written by the thread without a lock, so tests read it after guard_stop, whose join makes
    // the bytes visible to them.
    std::string heard;
    // Atomic because guard_stop looks at it before joining, while the thread may still be running.
    std::atomic<int> connections{0};
    std::thread thread;
};

// The socket is bound and listening before the thread starts, so a client may connect as soon as
// this returns; the backlog holds it until the accept. The thread keeps a reference to g, which
// must therefore stay in place until guard_stop has joined it. The ASSERT macros return from the
// function they stand in, which is why it is void and fills a Guard of the caller's.
void guard_start(Guard &g, const std::function<std::string(const std::string &)> &answer) {
    g.dir = make_temp_dir();
    std::string path = g.dir + "/orvex.sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    g.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(g.listener, 0);
    ASSERT_EQ(bind(g.listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(g.listener, 4), 0);
    g.thread = std::thread([&g, answer] {
        // The wait is bounded at 30 s so that a test whose client never connects cannot leave the
        // join hanging for good.
        struct pollfd p = {g.listener, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            return;
        int c = accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        g.connections++;
        char b;
        struct pollfd q = {c, POLLIN, 0};
        // One byte at a time, so that reading stops exactly at the line feed: "hush 5\n" takes
        // seven reads. A client that shuts down its sending side makes read return 0 and ends the
        // loop too, with whatever was heard so far.
        while (poll(&q, 1, 30000) > 0 && read(c, &b, 1) == 1) {
            g.heard += b;
            if (b == '\n')
                break;
        }
        // Runs on the guard's thread, and also when nothing was heard, as for a status request.
        std::string a = answer(g.heard);
        (void)!send(c, a.data(), a.size(), MSG_NOSIGNAL);
        close(c);
    });
}

// Ends the thread first, then takes away what it uses: the listener is closed and the directory
// removed after the join.
void guard_stop(Guard &g) {
    if (g.connections == 0) {
        // Nobody came: a connection that sends nothing lets the thread end.
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/orvex.sock", g.dir.c_str());
        if (connect(c, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
            shutdown(c, SHUT_WR);
        // Joined while c is still open, so the thread's answer has a peer to go to. The join below
        // is then skipped, because a joined thread is no longer joinable.
        if (g.thread.joinable())
            g.thread.join();
        close(c);
    }
    if (g.thread.joinable())
        g.thread.join();
    close(g.listener);
    remove_tree(g.dir);
}

struct Asked {
    int status;
    std::string out, err;
};

// Runs orvexctl's main function in this process and returns what it printed. The capture redirects
// the stdout and stderr of the whole process, so anything the guard's thread printed meanwhile
// would land in it as well. Both captures must be ended before the next call, since gtest allows
// one at a time for each stream.
Asked ask(std::vector<const char *> argv) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = ctl_main(int(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

// A status answer, with neither "request" nor "channels" in it. The test command has to tell it
// from an answer to its own request.
const std::string status_answer = R"({"guard":{"pid":7,"since":null,"watched":true}})";

TEST(CtlCommands, TestSaysEachChannel) {
    // An empty err together with CTL_UNKNOWN stands for the "is not a guard's" message, which
    // names a directory that exists only once the case runs.
    const struct {
        const char *what;
        std::string answer;
        int status;
        std::string out, err;
    } cases[] = {
        {"every channel took it",
         request_test_answer({{"mail", true, "handed to the transport"},
                              {"mqtt", true, "published on kitchen/alert"},
                              {"heartbeat", true, "kitchen.example answered 200"}}),
         0,
         "mail: handed to the transport\nmqtt: published on kitchen/alert\n"
         "heartbeat: kitchen.example answered 200\n",
         ""},
        {"the states as they came, then the verdicts",
         request_test_progress({"mail", false, "queued, on its way to smtp.example.org", false}) +
             request_test_progress({"push", false,
                                    "push.example.org answered 503, trying again; waiting up to "
                                    "30 s",
                                    false}) +
             request_test_answer(
                 {{"mail", true, "accepted by smtp.example.org: 250 2.0.0 Ok: queued as 4F3A"},
                  {"push", true, "handed to the push server (push.example.org answered 200)"}}),
         0,
         "mail: queued, on its way to smtp.example.org\n"
         "push: push.example.org answered 503, trying again; waiting up to 30 s\n"
         "mail: accepted by smtp.example.org: 250 2.0.0 Ok: queued as 4F3A\n"
         "push: handed to the push server (push.example.org answered 200)\n",
         ""},
        {"no verdict in time",
         request_test_answer({{"mail", false,
                               "no verdict within 30 s: queued, on its way to "
                               "smtp.example.org"}}),
         1, "mail: no verdict within 30 s: queued, on its way to smtp.example.org\n", ""},
        {"pigeon failed",
         request_test_answer(
             {{"mail", false, "not sent: pigeon exited with status 75"}, {"push", true, "sent"}}),
         1, "mail: not sent: pigeon exited with status 75\npush: sent\n", ""},
        {"refused: one test per 10 s",
         R"({"channels":[],"ok":false,"request":"test","said":"refused: the last test went out 4 s ago; one per 10 s at most"})",
         1, "", "orvexctl: test refused: the last test went out 4 s ago; one per 10 s at most\n"},
        {"a guard of before requests", status_answer, CTL_UNKNOWN, "",
         "orvexctl: the guard does not know the request \"test\" (an older orvex?)\n"},
        {"a guard whose word and channels disagree",
         R"({"channels":[{"channel":"mail","ok":false,"said":"x"}],"ok":true,"request":"test","said":""})",
         CTL_UNKNOWN, "", ""},
        {"not JSON", "mail: handed to the transport\n", CTL_UNKNOWN, "", ""},
    };
    for (const auto &c : cases) {
        Guard g;
        // The lambda takes its own copy of the string, so the thread does not depend on the table.
        std::string answer = c.answer;
        guard_start(g, [answer](const std::string &) { return answer; });
        Asked a = ask({"orvexctl", "test", g.dir.c_str()});
        guard_stop(g);
        // Without --wait the line carries no number, and DIR is not part of it.
        EXPECT_EQ(g.heard, "test\n") << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.out, c.out) << c.what;
        // "not JSON" has CTL_UNKNOWN and no err, so the message is built here with g.dir. "a guard
        // of before requests" has CTL_UNKNOWN too but brings its own err, which is compared as it
        // stands; so is the empty err of a case with status 0.
        EXPECT_EQ(a.err, c.err.empty() && c.status == CTL_UNKNOWN
                             ? "orvexctl: the answer from " + g.dir + " is not a guard's\n"
                             : c.err)
            << c.what;
    }
}

// --wait asks the guard to wait that long, and orvexctl waits for it.
TEST(CtlCommands, TestWaitsAsLongAsAsked) {
    Guard g;
    std::string answer =
        request_test_answer({{"mail", true, "accepted by smtp.example.org: 250 Ok"}});
    guard_start(g, [answer](const std::string &) { return answer; });
    Asked a = ask({"orvexctl", "test", "--wait", "120", g.dir.c_str()});
    guard_stop(g);
    EXPECT_EQ(g.heard, "test 120\n");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "mail: accepted by smtp.example.org: 250 Ok\n");
    // The guard's side: the wait it is asked for, within its bounds.
    Requests r;
    // The last argument is the present time in seconds. The calls lie 1000 s apart, so the limit
    // of one test per 10 s does not refuse the later ones.
    EXPECT_EQ(request_handle("test 120\n", r, 1000).test_wait_seconds, 120);
    EXPECT_EQ(request_handle("test\n", r, 2000).test_wait_seconds, request_test_wait_seconds);
    // Zero lies just below the range of 1 to 3600. The refusal is a complete answer in itself,
    // hence the kind REQUEST_ANSWERED.
    RequestReply refused = request_handle("test 0\n", r, 3000);
    EXPECT_EQ(refused.kind, REQUEST_ANSWERED);
    // The answer is searched as raw JSON, where the quotes around the 0 are escaped with
    // backslashes.
    EXPECT_NE(refused.answer.find("refused: \\\"0\\\" is no number of seconds to wait (1 to 3600)"),
              std::string::npos)
        << refused.answer;
}

// orvexctl against the guard's own request handling.
TEST(CtlCommands, HushThroughTheGuardsRequests) {
    // One state for all the cases, so their order matters. "hush 5" sets a hush, the refused "hush
    // 30" leaves it standing, the first "off" ends it and the second finds none. The guards'
    // threads use r without a lock, which holds because each is joined before the next starts.
    Requests r;
    const struct {
        std::vector<const char *> args; // after "orvexctl hush", before DIR
        const char *heard;
        int status;
        std::string out, err; // out: its beginning
    } cases[] = {
        {{}, "hush\n", 0, "hush: threshold mails held until ", ""},
        {{"5"}, "hush 5\n", 0, "hush: threshold mails held until ", ""},
        {{"30"},
         "hush 30\n",
         CTL_USAGE,
         "",
         "orvexctl: hush: refused: 30 minutes is longer than HUSH_MAX_MINUTES (10)\n"},
        {{"off"}, "hush off\n", 0, "hush: off, threshold mails go out again\n", ""},
        {{"off"}, "hush off\n", 0, "hush: none was on\n", ""},
        {{"007"}, "hush 7\n", 0, "hush: threshold mails held until ", ""},
    };
    for (const auto &c : cases) {
        Guard g;
        // The real clock is used, so the time at which a hush ends cannot be written in the table.
        guard_start(g, [&r](const std::string &line) {
            return request_handle(line, r, time(nullptr)).answer;
        });
        std::vector<const char *> argv = {"orvexctl", "hush"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Added after guard_start, which sets g.dir; the pointer stays valid as long as g.dir is
        // unchanged.
        argv.push_back(g.dir.c_str());
        Asked a = ask(argv);
        guard_stop(g);
        // The number is sent as parsed, not as typed: "007" arrives as "hush 7\n".
        EXPECT_EQ(g.heard, c.heard);
        EXPECT_EQ(a.status, c.status) << c.heard;
        EXPECT_EQ(a.out.substr(0, c.out.size()), c.out) << c.heard;
        // A trailing space in out marks a line that goes on with a time of day: eight characters
        // and a line feed, hence 9. The status is tested first because back() on an empty string
        // is undefined, so a new case with status 0 needs a non-empty out.
        if (c.status == 0 && c.out.back() == ' ') {
            EXPECT_EQ(a.out.size(), c.out.size() + 9) << a.out; // "18:42:00\n"
        }
        EXPECT_EQ(a.err, c.err) << c.heard;
    }
}

TEST(CtlCommands, UsageAndNoGuard) {
    // No socket lies in here, so a command that got as far as connecting would end with
    // CTL_NOT_RUNNING. The cases expecting CTL_USAGE thus also show that arguments are checked
    // first. The table keeps pointers into this string, which must outlive it unchanged.
    std::string empty = make_temp_dir();
    const struct {
        std::vector<const char *> argv;
        int status;
        std::string err; // its beginning
    } cases[] = {
        {{"orvexctl", "hush", "0", empty.c_str()},
         CTL_USAGE,
         "orvexctl: hush: '0' is no number of minutes (1 to the guard's HUSH_MAX_MINUTES)\n"},
        {{"orvexctl", "hush", "99999", empty.c_str()},
         CTL_USAGE,
         "orvexctl: hush: '99999' is no number of minutes"},
        {{"orvexctl", "hush", "10", empty.c_str(), "more"},
         CTL_USAGE,
         "orvexctl: unexpected 'more'\nusage: orvexctl hush"},
        {{"orvexctl", "hush", "--minutes", empty.c_str()},
         CTL_USAGE,
         "orvexctl: unexpected '--minutes'\n"},
        {{"orvexctl", "test", empty.c_str(), "more"},
         CTL_USAGE,
         "orvexctl: unexpected 'more'\nusage: orvexctl test"},
        {{"orvexctl", "test", "--wait", "soon", empty.c_str()},
         CTL_USAGE,
         "orvexctl: test: --wait needs a number of seconds from 1 to 3600, got 'soon'\n"},
        {{"orvexctl", "test", "--wait", "0", empty.c_str()},
         CTL_USAGE,
         "orvexctl: test: --wait needs a number of seconds from 1 to 3600, got '0'\n"},
        {{"orvexctl", "test", empty.c_str()},
         CTL_NOT_RUNNING,
         "orvexctl: no guard runs in " + empty + "\n"},
        {{"orvexctl", "hush", "off", empty.c_str()},
         CTL_NOT_RUNNING,
         "orvexctl: no guard runs in " + empty + "\n"},
    };
    for (const auto &c : cases) {
        Asked a = ask(c.argv);
        // The labels read argv[2], so a case needs at least three arguments.
        EXPECT_EQ(a.status, c.status) << c.argv[1] << " " << c.argv[2];
        EXPECT_EQ(a.err.substr(0, c.err.size()), c.err) << c.argv[1] << " " << c.argv[2];
        EXPECT_EQ(a.out, "");
    }
    Asked help = ask({"orvexctl", "hush", "--help"});
    EXPECT_EQ(help.status, 0);
    // 26 is the length of the text compared, and has to change with it.
    EXPECT_EQ(help.out.compare(0, 26, "usage: orvexctl hush [MINU"), 0) << help.out;
    remove_tree(empty);
}

// Status sends no line, and says it has none at once: a guard that reads
// sees the end straight away.
TEST(CtlCommands, StatusSendsNothing) {
    Guard g;
    guard_start(g, [](const std::string &) { return status_answer; });
    std::string answer, error;
    // Calls ctl_ask directly, to compare the answer as received, before any command words it for
    // the user.
    EXPECT_EQ(ctl_ask(g.dir, answer, error), 0) << error;
    guard_stop(g);
    EXPECT_EQ(g.heard, "");
    EXPECT_EQ(answer, status_answer);
}

} // namespace

namespace {

// A guard of before requests answers at once and closes, the request
// unread: its answer still arrives, and is known for what it is.
TEST(CtlCommands, AGuardThatDoesNotReadTheRequest) {
    // How the client's write falls against the server's send and close depends on scheduling, so
    // one pass would prove little; twenty give different orders a chance to occur.
    for (int round = 0; round < 20; round++) {
        std::string dir = make_temp_dir(), path = dir + "/orvex.sock";
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(l, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(l, 4), 0);
        // A server of its own, because Guard reads the request line before it answers.
        std::thread server([l] {
            int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            // The request arrives, and stays unread at the close.
            (void)!send(c, status_answer.data(), status_answer.size(), MSG_NOSIGNAL);
            // Gives the request 2 ms to arrive before the close. On Linux, closing a Unix stream
            // socket with unread bytes gives the peer ECONNRESET once it has read what was sent,
            // so the client must keep the answer it already has.
            usleep(2000);
            close(c);
        });
        Asked a = ask({"orvexctl", "test", dir.c_str()});
        // The thread accepts on l, so it is joined before l is closed.
        server.join();
        close(l);
        remove_tree(dir);
        EXPECT_EQ(a.status, CTL_UNKNOWN) << round;
        EXPECT_EQ(a.err,
                  "orvexctl: the guard does not know the request \"test\" (an older orvex?)\n")
            << round;
    }
}

} // namespace
