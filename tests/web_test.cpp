// orvex-web: its parts in process, then the program against a stand-in
// guard (a Unix socket of the test's own that streams lines).
#include "daemon.h"
#include "tempdir.h"
#include "web/web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The library sorts an object's keys, so this line comes out as kind, name, time, value and not in
// the guard's order with time first. The value stays a string, and the newline ends the line as on
// the socket.
std::string reading(double t, const char *name, const std::string &value) {
    return nlohmann::json{{"time", t}, {"kind", "reading"}, {"name", name}, {"value", value}}
               .dump() +
           "\n";
}

std::string hello(double t) {
    return nlohmann::json{{"time", t},
                          {"kind", "hello"},
                          {"status",
                           {{"thresholds", {{"temperature", "40"}, {"co", "50"}, {"co2", "900"}}},
                            {"link", {{"state", "up"}}}}}}
               .dump() +
           "\n";
}

// EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. A line
// that fails to parse marks the test failed, and the caller goes on with the event as it was left.
Event ev(const std::string &line) {
    Event e;
    EXPECT_TRUE(parse_event(line, e)) << line;
    return e;
}

// The events' lines, each parsed.
TEST(WebParts, ParsesTheWatchStream) {
    // The event's value comes from a different key for each kind: "value" for a reading, "result"
    // for mail, "state" for link and hush. An unknown kind still parses, with name and value
    // empty. A missing time, or a time given as a string, refuses the line.
    struct Case {
        std::string line;
        bool ok;
        std::string kind, name, value;
    } cases[] = {
        {R"({"time":1.5,"kind":"reading","name":"co","value":"12.50"})", true, "reading", "co",
         "12.50"},
        {R"({"time":2,"kind":"mail","result":"failed"})", true, "mail", "", "failed"},
        {R"({"time":3,"kind":"link","state":"lost"})", true, "link", "", "lost"},
        {R"({"time":4,"kind":"hush","state":"on","until":600})", true, "hush", "", "on"},
        {R"({"time":5,"kind":"something new","x":1})", true, "something new", "", ""},
        {R"({"kind":"reading"})", false, "", "", ""},
        {R"({"time":"5","kind":"danger"})", false, "", "", ""},
        {R"({"guard":{"pid":3}})", false, "", "", ""},
        {"not json", false, "", "", ""},
        {"[1,2]", false, "", "", ""},
    };
    for (const Case &c : cases) {
        Event e;
        ASSERT_EQ(parse_event(c.line, e), c.ok) << c.line;
        // A refused line promises nothing about the event's fields, so they are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(e.kind, c.kind) << c.line;
        EXPECT_EQ(e.name, c.name) << c.line;
        EXPECT_EQ(e.value, c.value) << c.line;
        EXPECT_EQ(e.line, c.line);
    }
}

// The guard's reading lines are read without the JSON library: every line,
// of the guard's shape or near it, gives the event the library reads from it.
TEST(WebParts, ReadsAReadingLineAsTheLibraryDoes) {
    const std::string guards = R"({"time":1766264400.123456,"kind":"reading","name":"co2",)"
                               R"("value":"600.00"})"; // orvex/watch.cpp's, as a test there has it
    // The pieces go in raw, with no escaping, so that a case can put a broken number or a stray
    // quote into a line that otherwise has the guard's exact shape.
    auto line = [](const std::string &time, const std::string &name, const std::string &value) {
        return R"({"time":)" + time + R"(,"kind":"reading","name":")" + name + R"(","value":")" +
               value + R"("})";
    };
    // Many times here are numbers to a C parser such as strtod but not to JSON: 01, 1., .5, +1,
    // 0x10, inf, nan. 1e400 is well formed but too large for a double. Among the values, an escape
    // must be decoded (1\/2 gives 1/2), while a bare quote, a raw tab or a byte that is not UTF-8
    // spoils the line. The cut at 60 takes the last three of 63 characters, so the line ends
    // inside its value.
    const std::vector<std::string> lines = {
        guards,
        line("1766264400", "co", "12.50"),
        line("0", "temperature", "-40.125"),
        line("-0", "temperature", "0.000"),
        line("1.5e3", "co", "1.00"),
        line("1.5E+3", "co", "1.00"),
        line("15e-1", "co", "1.00"),
        line("1766264400.5", "onboard_temperature", "nan"),
        line("1766264400.5", "co", "-inf"),
        line("1766264400.5", "co", "340282346638528859811704183484516925440.00"),
        line("1766264400.5", "", ""),
        line("1766264400.5", "co", R"(12"5)"),
        line("1766264400.5", "co", R"(1\/2)"),
        line("1766264400.5", "co", "°C"),
        line("1766264400.5", "co", "\xff"),
        line("1766264400.5", "co", "tab\there"),
        line("01", "co", "1.00"),
        line("1.", "co", "1.00"),
        line(".5", "co", "1.00"),
        line("+1", "co", "1.00"),
        line("-", "co", "1.00"),
        line("1e", "co", "1.00"),
        line("1e400", "co", "1.00"),
        line("0x10", "co", "1.00"),
        line("inf", "co", "1.00"),
        line("nan", "co", "1.00"),
        line("1766264400", "co", "1.00") + " ",
        line("1766264400", "co", "1.00") + "x",
        line("1766264400", "co", "1.00") + "}",
        line("1766264400", "co", "1.00").substr(0, 60),
        R"({"time":1,"kind":"reading","name":"co","value":"1.00","extra":2})",
        R"({"time": 1, "kind": "reading", "name": "co", "value": "1.00"})",
        R"({"kind":"reading","time":1,"value":"1.00","name":"co"})",
        R"({"time":1,"kind":"reading","name":"co","value":1.00})",
        R"({"time":1,"kind":"readings","name":"co","value":"1.00"})",
    };
    for (const std::string &l : lines) {
        // With exceptions off, a line that is no JSON gives a discarded value. That is not an
        // object, so the test below becomes false without looking up a key.
        nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
        // The order matters: each key is known to exist, and to have the right type, before it is
        // read. Indexing a missing key would add a null to j.
        bool want = j.is_object() && j.contains("time") && j["time"].is_number() &&
                    j.contains("kind") && j["kind"].is_string() &&
                    std::isfinite(j["time"].get<double>());
        Event e;
        ASSERT_EQ(parse_event(l, e), want) << l;
        if (!want)
            continue;
        // A reading's name and value; another kind's fields are its own.
        auto text = [&](const char *key) {
            // A reading whose value is the bare number 1.00 is still an event, but with an empty
            // value. The kind "readings" is likewise accepted, with no name or value taken from
            // it.
            return j["kind"] == "reading" && j.contains(key) && j[key].is_string()
                       ? j[key].get<std::string>()
                       : "";
        };
        // The times are compared exactly, so a reader that does without the library must still
        // round each decimal to the same double.
        EXPECT_EQ(e.time, j["time"].get<double>()) << l;
        EXPECT_EQ(e.kind, j["kind"].get<std::string>()) << l;
        EXPECT_EQ(e.name, text("name")) << l;
        EXPECT_EQ(e.value, text("value")) << l;
        EXPECT_EQ(e.line, l);
    }
}

// A flush that falls in a burst waits until the stream is still, never
// more than a period: the burst is read, not left in the guard's buffer.
TEST(WebParts, AFlushWaitsForTheStreamToBeStillAtMostAPeriod) {
    // The cases lean on the size of q: it must be more than 0.005, or the stream that last spoke
    // at 999.995 would count as still at 1000, and no more than 10, or the one last heard at 990
    // would not.
    const double period = 5, due = 1000, q = flush_quiet_seconds;
    struct Case {
        double now, last_data;
        bool goes;      // the flush goes at `now`
        double wait_to; // else: when it is looked at again
    } cases[] = {
        {999, 999, false, due},                // not due yet
        {1000, 990, true, 0},                  // due, the stream still
        {1000, 0, true, 0},                    // due, nothing came ever
        {1000, 1000 - q, true, 0},             // still for just long enough
        {1000, 999.995, false, 999.995 + q},   // lines came a moment ago
        {1003, 1002.999, false, 1002.999 + q}, // and keep coming
        {1005, 1004.999, true, 0},             // a period late: it goes
        {1006, 1006, true, 0},                 // later still
    };
    for (const Case &c : cases) {
        // The delay counts from the due time, not from now. With lines still coming at 1004.999
        // the quiet time would end after 1005, but the delay is held to the period of 5, so at is
        // 1005 and the flush goes.
        double at = due + flush_delay(due, c.now, c.last_data, period);
        EXPECT_EQ(c.now >= at, c.goes) << c.now << " " << c.last_data;
        if (!c.goes) {
            EXPECT_NEAR(at, c.wait_to, 1e-9) << c.now << " " << c.last_data;
        }
    }
}

TEST(WebParts, RequestsAndPasswords) {
    Request r;
    EXPECT_EQ(parse_request("GET /metrics HTTP/1.1\r\nHost: x\r\n", r), 0) << "not whole yet";
    // The blank line makes the request whole, and the answer is 1; without it the answer above was
    // 0, meaning read on. -1 is for bytes that can never become a request.
    ASSERT_EQ(parse_request("GET /api/history?from=1&to=2%35 HTTP/1.1\r\nAuthorization: Basic "
                            "dTpzZWNyZXQ=\r\n\r\n",
                            r),
              1);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/history");
    EXPECT_EQ(query_value(r.query, "from"), "1");
    // %35 is the character 5, so 2%35 reads as 25: query_value undoes the escapes, while r.query
    // is handed to it as it came.
    EXPECT_EQ(query_value(r.query, "to"), "25");
    EXPECT_EQ(query_value(r.query, "none"), "");
    EXPECT_EQ(r.authorization, "Basic dTpzZWNyZXQ="); // u:secret
    EXPECT_EQ(parse_request("\x16\x03\x01 hello\r\n\r\n", r), -1) << "TLS is no HTTP";
    // The scheme's name matches in either case, but only Basic counts. The password is compared
    // whole: "secre", one letter short of the one sent, is refused.
    struct Auth {
        std::string header, password;
        bool allows;
    } auths[] = {{"Basic dTpzZWNyZXQ=", "secret", true},
                 {"basic dTpzZWNyZXQ=", "secret", true},
                 {"Basic dTpzZWNyZXQ=", "secre", false},
                 {"Basic dTpzZWNyZXR4", "secret", false},
                 {"Bearer dTpzZWNyZXQ=", "secret", false},
                 {"Basic !!!", "secret", false},
                 {"", "secret", false},
                 {"Basic dTpzZWNyZXQ=", "", false}};
    for (const Auth &a : auths)
        EXPECT_EQ(basic_allows(a.header, a.password), a.allows) << a.header << " " << a.password;
    struct Addr {
        const char *addr;
        bool loopback;
    } addrs[] = {{"127.0.0.1", true}, {"127.3.2.1", true},  {"::1", true}, {"[::1]", true},
                 {"0.0.0.0", false},  {"192.0.2.7", false}, {"::", false}, {"", false},
                 {"localhost", true}, {"example", false}};
    for (const Addr &a : addrs)
        EXPECT_EQ(loopback_address(a.addr), a.loopback) << a.addr;
    std::string dir = make_temp_dir(), pw;
    write_file(dir + "/pw", "s3cret\nignored\n");
    // The mode is set outright because the one a new file gets depends on the umask of whoever
    // runs the test.
    chmod((dir + "/pw").c_str(), 0644);
    // read_password returns the complaint, or an empty string when all is well; the password
    // itself comes back through pw.
    EXPECT_EQ(read_password(dir + "/pw", pw),
              dir +
                  "/pw: group or others may read or write it (mode 0644); make it readable by "
                  "its owner only: chmod 600 " +
                  dir + "/pw");
    chmod((dir + "/pw").c_str(), 0600);
    EXPECT_EQ(read_password(dir + "/pw", pw), "");
    // Only the first line is the password, without its newline.
    EXPECT_EQ(pw, "s3cret");
    remove_tree(dir);
}

// DNS rebinding: a page of another site whose name was made to resolve to
// the board asks with its own name as Host.
TEST(WebParts, AnswersOnlyAHostThatNamesIt) {
    const std::vector<std::string> names = {"kitchen", "kitchen.local", "Board.Home.Arpa"};
    struct Case {
        const char *host, *listen;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8089", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"localhost:8089", "127.0.0.1", true},
        {"LocalHost:9000", "127.0.0.1", true}, // ssh -L 9000:127.0.0.1:8089
        {"localhost.:8089", "127.0.0.1", true},
        {"[::1]:8089", "127.0.0.1", true},
        {"[::1]", "[::1]", true},
        {"127.0.0.2:8089", "127.0.0.1", true},
        {"kitchen:8089", "127.0.0.1", true},
        {"kitchen.local", "0.0.0.0", true},
        {"board.home.arpa:8089", "0.0.0.0", true},
        {"192.0.2.7:8089", "0.0.0.0", true},
        {"[2001:db8::7]:8089", "[::]", true},
        {"192.0.2.7:8089", "192.0.2.7", true},
        {"[2001:db8::7]:8089", "[2001:DB8::7]", true},
        {"[::ffff:192.0.2.7]:8089", "192.0.2.7", true},
        {"192.0.2.8:8089", "192.0.2.7", false},
        {"192.0.2.7:8089", "127.0.0.1", false},
        {"evil.example:8089", "127.0.0.1", false},
        {"evil.example", "0.0.0.0", false},
        {"localhost.evil.example:8089", "127.0.0.1", false},
        {"kitchen.evil.example", "0.0.0.0", false},
        {"127.0.0.1.evil.example", "127.0.0.1", false},
        {"localhost:80x", "127.0.0.1", false},
        {"[::1", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {":8089", "127.0.0.1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(host_allowed(c.host, c.listen, names), c.allowed) << c.host << " " << c.listen;
}

TEST(WebParts, MetricsNameTheirUnits) {
    Now now;
    now.watching = true;
    for (const char *line :
         {R"({"time":9,"kind":"hello","status":{"link":{"state":"up"}}})",
          R"({"time":10,"kind":"reading","name":"temperature","value":"21.500"})",
          R"({"time":10,"kind":"reading","name":"co","value":"60.00"})",
          R"({"time":11,"kind":"alert","subject":"S","text":"T"})",
          R"({"time":12,"kind":"mail","result":"sent"})",
          R"({"time":12,"kind":"mail","result":"failed"})",
          R"({"time":13,"kind":"link","state":"lost"})",
          R"({"time":13,"kind":"link","state":"lost"})", R"({"time":14,"kind":"danger"})"})
        now_take(now, ev(line));
    now.threshold["co"] = "50";
    std::string m = metrics_text(now);
    for (const char *want :
         {"# TYPE orvex_room_temperature_celsius gauge\norvex_room_temperature_celsius 21.500\n",
          "orvex_co_ppm 60.00\n",
          "# TYPE orvex_co_threshold_ppm gauge\norvex_co_threshold_ppm 50\n", "orvex_up 1\n",
          "orvex_link_up 0\n", "# TYPE orvex_alerts_total counter\n", "orvex_alerts_total 1\n",
          "orvex_mails_sent_total 1\n", "orvex_mails_failed_total 1\n",
          "orvex_link_losses_total 1\n", "orvex_reports_total{kind=\"co\"} 1\n",
          "orvex_reports_total{kind=\"danger\"} 1\n"})
        EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
    EXPECT_EQ(m.find("orvex_co2_ppm"), std::string::npos) << "no reading yet, no sample";
    // The guard gone: its word on the link, the node and the hush is not
    // known, and no sample says it is.
    now.watching = false;
    m = metrics_text(now);
    EXPECT_NE(m.find("orvex_up 0\n"), std::string::npos) << m;
    for (const char *gone : {"\norvex_link_up ", "\norvex_node_silent ", "\norvex_hush_active "})
        EXPECT_EQ(m.find(gone), std::string::npos) << gone << "\n" << m;
    EXPECT_NE(m.find("# TYPE orvex_link_up gauge\n"), std::string::npos) << m;
}

// What became of the mails: from the hello's status, then each delivery
// line; in /metrics and on one row of the page.
TEST(WebParts, TheMailsFate) {
    Now now;
    now.watching = true;
    EXPECT_EQ(metrics_text(now).find("orvex_mail_"), std::string::npos) << "a guard of before";
    nlohmann::json status = {{"mail",
                              {{"confirmed", true},
                               {"state", "clear"},
                               {"delivered", 3},
                               {"waiting", 0},
                               {"refused", 0},
                               {"answer", "250 2.0.0 Ok: queued as 4F3A"},
                               {"said", ""}}}};
    now_take(now, ev(nlohmann::json{{"time", 1}, {"kind", "hello"}, {"status", status}}.dump()));
    std::string m = metrics_text(now);
    for (const char *want :
         {"orvex_mail_confirmed 1\n", "# TYPE orvex_mail_delivered_total counter\n",
          "orvex_mail_delivered_total 3\n", "orvex_mail_waiting 0\n", "orvex_mail_held 0\n",
          "orvex_mail_last_answer_info{answer=\"250 2.0.0 Ok: queued as 4F3A\"} 1\n"})
        EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
    now_take(
        now,
        ev(R"({"time":2,"kind":"delivery","event":"held","confirmed":true,)"
           R"("state":"held","delivered":3,"waiting":2,"refused":0,)"
           R"("answer":"250 \"quoted\"","said":"smtp.example.org refused the login: 535 <x>"})"));
    m = metrics_text(now);
    for (const char *want : {"orvex_mail_held 1\n", "orvex_mail_waiting 2\n",
                             "orvex_mail_last_answer_info{answer=\"250 \\\"quoted\\\"\"} 1\n"})
        EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
    std::string dir = make_temp_dir();
    Store s;
    ASSERT_EQ(store_open(s, dir + "/h.db"), "");
    std::string page = page_html(s, now, 3);
    EXPECT_NE(page.find("<tr><td>Mail</td><td id=\"mail\" colspan=\"3\" class=\"bad\">HELD: "
                        "smtp.example.org refused the login: 535 &lt;x&gt;; 2 waiting</td></tr>"),
              std::string::npos)
        << page;
    store_close(s);
    remove_tree(dir);
}

class WebStore : public testing::Test {
  protected:
    std::string dir = make_temp_dir();
    Store s;
    void SetUp() override { ASSERT_EQ(store_open(s, dir + "/h.db"), ""); }
    // This runs after a failed ASSERT too, so the database is closed before its directory goes.
    void TearDown() override {
        store_close(s);
        remove_tree(dir);
    }
};

// Minute 100 is 6000 / 60. Its readings 10 and 20 are flushed before 60 arrives, and the mean must
// be 90 / 3 = 30. Averaging the flushed mean of 15 with 60 would give 37.5, so a flush has to add
// to a minute already in the file and not replace or average it. The reading at 6061 falls in
// minute 101.
TEST_F(WebStore, MinutesHoldLowestMeanHighestAcrossFlushes) {
    store_run_begin(s, 6000);
    store_take(s, ev(reading(6000, "co", "10.00")));
    store_take(s, ev(reading(6010, "co", "20.00")));
    ASSERT_EQ(store_flush(s), "");
    store_take(s, ev(reading(6050, "co", "60.00")));
    store_take(s, ev(reading(6061, "co", "5.00"))); // the next minute, still waiting
    // The answer joins what is in the file with what still waits: 60 and 5 have not been flushed
    // yet.
    std::vector<Minute> m = store_minutes(s, 0, 1e9);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].minute, 100);
    EXPECT_EQ(m[0].low, 10);
    EXPECT_EQ(m[0].mean, 30);
    EXPECT_EQ(m[0].high, 60);
    EXPECT_EQ(m[1].mean, 5);
    ASSERT_EQ(store_flush(s), "");
    // Opening the file afresh leaves nothing in memory to answer from, so what follows comes from
    // the disk.
    store_close(s);
    ASSERT_EQ(store_open(s, dir + "/h.db"), "");
    m = store_minutes(s, 0, 1e9);
    ASSERT_EQ(m.size(), 2u) << "kept in the file";
    EXPECT_EQ(m[0].mean, 30);
    // The last argument asks for readings among the events: here the four readings count, while
    // the full disk test passes false and gets its 200 alerts without the one reading.
    EXPECT_EQ(store_events(s, 0, 1e9, true).size(), 4u);
}

// A full disk (here: a database held to its size): the flush fails, what
// waits is kept and shown, and written once there is room again.
TEST_F(WebStore, AFullDiskKeepsTheHistoryWaiting) {
    ASSERT_EQ(store_flush(s), "");
    sqlite3_exec(s.db, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr);
    store_run_begin(s, 6000);
    std::string big(3000, 'x');
    for (int i = 0; i < 200; i++)
        store_take(s, ev(R"({"time":)" + std::to_string(6000 + i) +
                         R"(,"kind":"alert","subject":"S","text":")" + big + R"("})"));
    store_take(s, ev(reading(6001, "co", "7.00")));
    std::string why = store_flush(s);
    EXPECT_NE(why.find(": the disk is full"), std::string::npos) << why;
    EXPECT_EQ(why.rfind(dir + "/h.db: ", 0), 0u) << "names the file: " << why;
    EXPECT_EQ(store_minutes(s, 0, 1e9).size(), 1u) << "still shown";
    sqlite3_exec(s.db, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr);
    EXPECT_EQ(store_flush(s), "");
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(store_events(s, 0, 1e9, false).size(), 200u);
}

// One orvex-web to a history: a second would count every reading twice.
TEST_F(WebStore, ASecondOnTheSameHistoryIsRefusedNamingTheFirst) {
    store_close(s);
    ASSERT_EQ(store_open(s, dir + "/h.db", "pid 7, serving http://127.0.0.1:8089/"), "");
    Store second;
    EXPECT_EQ(store_open(second, dir + "/h.db", "pid 8"),
              dir + "/h.db: another orvex-web keeps its history there (pid 7, serving "
                    "http://127.0.0.1:8089/); give each its own --db");
    EXPECT_EQ(second.db, nullptr);
    store_take(s, ev(reading(6000, "co", "1.00")));
    EXPECT_EQ(store_flush(s), "") << "the first goes on";
    store_close(s);
    EXPECT_EQ(store_open(second, dir + "/h.db", "pid 8"), "") << "free once the first is gone";
    store_close(second);
}

// Another program's SQLite file given as --db is read, never written: the
// first prune would have lost its rows. A history of an orvex-web from
// before the application id, and an empty file, are taken.
TEST_F(WebStore, AnotherProgramsDatabaseIsLeftAsItIs) {
    struct Case {
        const char *name;
        std::vector<const char *> sql; // what makes the file; none: `text`
        std::string text;
        std::string refused; // "" taken
    } cases[] = {
        {"contacts",
         {"CREATE TABLE contacts(name TEXT)", "INSERT INTO contacts VALUES('Ann'), ('Bo')"},
         "",
         ": a database of another program (no application id; tables: contacts): orvex-web "
         "keeps its history in a file of its own; give it another --db"},
        {"other id",
         {"PRAGMA application_id = 305419896"},
         "",
         ": a database of another program (application id 0x12345678): orvex-web keeps its "
         "history in a file of its own; give it another --db"},
        {"events of its own",
         {"CREATE TABLE events(id INTEGER PRIMARY KEY, what TEXT)",
          "INSERT INTO events(what) VALUES('x')"},
         "",
         ": a database of another program (no application id; tables: events): orvex-web "
         "keeps its history in a file of its own; give it another --db"},
        {"ours and more",
         {"CREATE TABLE runs(id INTEGER PRIMARY KEY, start REAL NOT NULL, end REAL NOT NULL)",
          "CREATE TABLE notes(text TEXT)"},
         "",
         ": a database of another program (no application id; tables: notes, runs): orvex-web "
         "keeps its history in a file of its own; give it another --db"},
        {"no database", {}, "just some text, not SQLite at all\n", ": file is not a database"},
        {"an older orvex-web's",
         {"CREATE TABLE events(t REAL NOT NULL, kind TEXT NOT NULL, name TEXT, value TEXT, "
          "line TEXT)",
          "CREATE TABLE minutes(minute INTEGER NOT NULL, name TEXT NOT NULL, low REAL NOT NULL, "
          "sum REAL NOT NULL, n INTEGER NOT NULL, high REAL NOT NULL, PRIMARY KEY(minute, "
          "name)) WITHOUT ROWID",
          "CREATE TABLE runs(id INTEGER PRIMARY KEY, start REAL NOT NULL, end REAL NOT NULL)",
          "INSERT INTO minutes VALUES(100, 'co', 1, 2, 1, 2)"},
         "",
         ""},
        {"empty", {}, "", ""},
    };
    for (const Case &c : cases) {
        std::string path = dir + "/" + c.name + ".db";
        if (c.sql.empty()) {
            write_file(path, c.text);
        } else {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            for (const char *sql : c.sql)
                ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
            sqlite3_close(db);
        }
        std::string before = read_file(path);
        Store t;
        std::string why = store_open(t, path);
        if (c.refused.empty()) {
            EXPECT_EQ(why, "") << c.name;
            EXPECT_EQ(store_flush(t), "") << c.name;
            if (std::string(c.name) == "an older orvex-web's") {
                EXPECT_EQ(store_minutes(t, 0, 1e9).size(), 1u) << "its history kept";
            }
            store_close(t);
            Store again; // and it is orvex-web's now
            EXPECT_EQ(store_open(again, path), "") << c.name;
            store_close(again);
        } else {
            EXPECT_EQ(why, path + c.refused) << c.name;
            EXPECT_EQ(read_file(path), before) << c.name << ": written to";
            store_close(t);
        }
    }
}

// The history is pruned by orvex-web's clock, never further than the time
// that really passed: a clock two years ahead for a moment (and a guard's
// stream with it) removes nothing before its time, and no time it did not
// watch is taken for watched.
TEST_F(WebStore, PrunesOnlyAsFarAsTheTimeThatReallyPassed) {
    const double T = std::floor(time(nullptr) / 60.0) * 60, day = 86400, ahead = 2 * 366 * day;
    auto count = [&](const std::string &sql) {
        sqlite3_stmt *st = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(s.db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    store_run_begin(s, T - 400 * day);
    for (double age : {400, 100, 40, 10, 1})
        store_take(s, ev(reading(T - age * day, "co", "5.00")));
    double boot = 1000;
    ASSERT_EQ(store_flush(s, {T, boot}), "");
    EXPECT_EQ(count("SELECT count(*) FROM events"), 5) << "the first prune waits an hour";
    ASSERT_EQ(store_flush(s, {T + 3600, boot + 3600}), "");
    EXPECT_EQ(count("SELECT count(*) FROM events"), 2) << "older than 30 days";
    EXPECT_EQ(count("SELECT count(*) FROM minutes"), 4) << "older than a year";
    // The clock two years ahead, the guard's stream with it.
    store_take(s, ev(reading(T + ahead, "co", "5.00")));
    ASSERT_EQ(store_flush(s, {T + ahead, boot + 7200}), "");
    EXPECT_EQ(count("SELECT count(*) FROM events"), 3) << "nothing more than an hour's worth";
    EXPECT_EQ(count("SELECT count(*) FROM minutes"), 5);
    // Back 20 s later: the run ends no later than the clock says now.
    ASSERT_EQ(store_flush(s, {T + 7220, boot + 7220}), "");
    EXPECT_LE(count("SELECT max(end) FROM runs"), (long long)(T + 7220));
    // A restart in the same boot goes on from what it kept.
    store_close(s);
    ASSERT_EQ(store_open(s, dir + "/h.db"), "");
    ASSERT_EQ(store_flush(s, {T + ahead, boot + 8000}), "");
    ASSERT_EQ(store_flush(s, {T + ahead, boot + 8000 + 3600}), "");
    EXPECT_EQ(count("SELECT count(*) FROM events"), 3) << "still nothing before its time";
    // After a reboot (the boot clock began again) the board's clock is all
    // there is.
    store_close(s);
    ASSERT_EQ(store_open(s, dir + "/h.db"), "");
    ASSERT_EQ(store_flush(s, {T + 25 * day, 30}), "");
    ASSERT_EQ(store_flush(s, {T + 25 * day, 3630}), "");
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE t < " + std::to_string(T)), 1)
        << "the day-old reading alone";
}

// A disk that fills up is met at a commit (a few events) or at an insert
// (more than SQLite's cache holds): one cause, said in one wording. On a
// tmpfs of the test's own, in a mount namespace of its own (root).
TEST(WebDisk, AFullDiskIsOneProblemWhereverItIsMet) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a tmpfs of its own";
    std::string dir = make_temp_dir();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        std::string said;
        Store s;
        said += store_open(s, dir + "/h.db") + "\n";
        store_run_begin(s, 6000);
        store_take(s, ev(reading(6000, "co", "1.00")));
        said += store_flush(s) + "\n";
        // Another file takes the rest of the disk.
        int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        store_take(s, ev(reading(6001, "co", "2.00"))); // met at the commit
        said += store_flush(s) + "\n";
        sqlite3_exec(s.db, "PRAGMA cache_size = 8", nullptr, nullptr, nullptr);
        std::string big(2000, 'y');
        for (int i = 0; i < 100; i++) // met at an insert: the cache spills
            store_take(s, ev(R"({"time":)" + std::to_string(6002 + i) +
                             R"(,"kind":"alert","subject":"S","text":")" + big + R"("})"));
        said += store_flush(s) + "\n";
        unlink((dir + "/fill").c_str());
        said += store_flush(s) + "\n";
        said += std::to_string(store_events(s, 0, 1e9, true).size()) + "\n";
        store_close(s);
        ssize_t ignored = write(out[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    remove_tree(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    const std::string full = dir + "/h.db: the disk is full";
    EXPECT_EQ(said, "\n\n" + full + "\n" + full + "\n\n102\n");
}

TEST_F(WebStore, AwayOrBlindIsAGap) {
    store_run_begin(s, 1000);
    store_take(s, ev(reading(1000, "co", "1")));
    store_take(s, ev(R"({"time":1200,"kind":"link","state":"lost"})"));
    store_take(s, ev(R"({"time":1300,"kind":"link","state":"up"})"));
    store_take(s, ev(reading(1400, "co", "1")));
    store_run_end(s);
    store_run_begin(s, 2000);
    store_take(s, ev(R"({"time":2100,"kind":"link","state":"silent"})"));
    store_take(s, ev(reading(2500, "co", "1")));
    store_run_end(s);
    std::vector<Span> g = store_gaps(s, 500, 3000);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].from, 500); // before orvex-web first watched: no history, not watched
    EXPECT_EQ(g[0].to, 1000);
    EXPECT_TRUE(g[0].before);
    EXPECT_EQ(g[1].from, 1200); // the link lost
    EXPECT_EQ(g[1].to, 1300);
    EXPECT_FALSE(g[1].before);
    EXPECT_EQ(g[2].from, 1400); // orvex-web away
    EXPECT_EQ(g[2].to, 2000);
    EXPECT_EQ(g[3].from, 2100); // the node silent until its run's end, then away: one
    EXPECT_EQ(g[3].to, 3000);
    // A range that begins while the link is lost begins with the outage.
    g = store_gaps(s, 1250, 1500);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].from, 1250);
    EXPECT_EQ(g[0].to, 1300);
    EXPECT_EQ(g[1].from, 1400);
    EXPECT_EQ(g[1].to, 1500);
}

TEST_F(WebStore, APlotBreaksItsLineAtAGap) {
    Now now;
    now.threshold["co"] = "50";
    auto fill = [&](double a, double b) {
        store_run_begin(s, a);
        for (double t = a; t <= b; t += 60)
            store_take(s, ev(reading(t, "co", "10")));
        store_run_end(s);
    };
    const double t0 = std::floor(time(nullptr) / 60.0) * 60 - 86400;
    fill(t0, t0 + 3600);
    fill(t0 + 7200, t0 + 10800);
    std::string svg = plot_svg(s, now, web_quantities[1], t0, t0 + 10800, 180);
    size_t lines = 0, gaps = 0;
    for (size_t p = svg.find("class=\"reading\""); p != std::string::npos;
         p = svg.find("class=\"reading\"", p + 1))
        lines++;
    for (size_t p = svg.find("class=\"gap\""); p != std::string::npos;
         p = svg.find("class=\"gap\"", p + 1))
        gaps++;
    EXPECT_EQ(lines, 2u) << svg;
    EXPECT_EQ(gaps, 1u) << svg;
    EXPECT_NE(svg.find("class=\"threshold\""), std::string::npos);
}

// The stand-in guard: a listening socket; the test takes each connection,
// checks its word and streams lines.
struct FakeGuard {
    // The socket's path must fit sun_path, since start cuts off anything longer. The listener is
    // -1 while there is none, and stop closes the connections still listed in subscribers.
    std::string path;
    int listener = -1;
    std::vector<int> subscribers;
    void start() {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // bind fails if the path already exists, so a file left there is removed first.
        unlink(path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 4), 0);
    }
    // Waits for a subscriber; returns whether one said "watch\n".
    bool take() {
        // Waits at most 30 seconds, so a program that never connects fails the test and does not
        // hang it.
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return false;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char word[6];
        // The word may come in pieces. MSG_WAITALL waits for all six bytes and gives fewer only if
        // the other side closes or an error comes.
        if (recv(c, word, 6, MSG_WAITALL) != 6 || memcmp(word, "watch\n", 6) != 0) {
            close(c);
            return false;
        }
        subscribers.push_back(c);
        return true;
    }
    void send_all(const std::string &lines) {
        for (int c : subscribers)
            send(c, lines.data(), lines.size(), MSG_NOSIGNAL);
    }
    // The closed connections are the end of the stream for orvex-web, and with the path gone its
    // next tries find no guard. A second call does nothing more, so TearDown may follow a test
    // that has stopped the guard itself.
    void stop() {
        for (int c : subscribers)
            close(c);
        subscribers.clear();
        if (listener >= 0)
            close(listener);
        listener = -1;
        unlink(path.c_str());
    }
};

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An answer that never comes fails the test instead of hanging it.
    struct timeval limit = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `with_end`: the request comes with the client's end (shutdown(SHUT_WR)
// after it, as `printf ... | socat` or a script's sendall and shutdown).
std::string http_get(int port, const std::string &path,
                     const std::string &headers = "Host: 127.0.0.1\r\n", bool with_end = false) {
    int fd = connect_to(port);
    std::string got;
    if (fd >= 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        if (with_end)
            shutdown(fd, SHUT_WR);
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, size_t(n));
        close(fd);
    }
    return got;
}

// The body of an answer; a chunked one joined ("" when a chunk is cut short).
std::string body(const std::string &answer) {
    size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos)
        return "";
    std::string head = answer.substr(0, at), rest = answer.substr(at + 4);
    if (head.find("\r\nTransfer-Encoding: chunked") == std::string::npos)
        return rest;
    std::string out;
    for (size_t p = 0;;) {
        size_t eol = rest.find("\r\n", p);
        if (eol == std::string::npos)
            return "";
        size_t n = strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
        if (n == 0)
            return rest.compare(eol, 4, "\r\n\r\n") == 0 ? out : "";
        if (eol + 2 + n + 2 > rest.size() || rest.compare(eol + 2 + n, 2, "\r\n") != 0)
            return "";
        out += rest.substr(eol + 2, n);
        p = eol + 2 + n + 2;
    }
}

// An HTTP answer read as it comes: its head, then its chunks, each
// written to `body` (when set) and let go of.
struct Unchunk {
    std::string head, pending;
    FILE *body = nullptr;
    long long bytes = 0;
    bool in_body = false, ended = false;
    // Takes what the socket gave; false once the answer is whole or broken.
    bool take(const char *data, size_t n) {
        pending.append(data, n);
        if (!in_body) {
            size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos)
                return true;
            head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            in_body = true;
        }
        for (;;) {
            size_t eol = pending.find("\r\n");
            if (eol == std::string::npos)
                return true;
            size_t size = strtoul(pending.substr(0, eol).c_str(), nullptr, 16);
            if (pending.size() < eol + 2 + size + 2)
                return true;
            if (size == 0) {
                ended = true;
                return false;
            }
            if (body != nullptr)
                fwrite(pending.data() + eol + 2, 1, size, body);
            bytes += (long long)size;
            pending.erase(0, eol + 2 + size + 2);
        }
    }
};

// Counts the items of each array of a JSON object's top level, reading it
// as a stream (a year of history is larger than the test should hold).
struct Counter : nlohmann::json::json_sax_t {
    int depth = 0;
    std::string array;
    std::map<std::string, long long> items;
    void item() {
        if (depth == 2)
            items[array]++;
    }
    bool null() override { return item(), true; }
    bool boolean(bool) override { return item(), true; }
    bool number_integer(number_integer_t) override { return item(), true; }
    bool number_unsigned(number_unsigned_t) override { return item(), true; }
    bool number_float(number_float_t, const string_t &) override { return item(), true; }
    bool string(string_t &) override { return item(), true; }
    bool binary(binary_t &) override { return item(), true; }
    bool start_object(std::size_t) override { return item(), depth++, true; }
    bool end_object() override { return depth--, true; }
    bool start_array(std::size_t) override { return item(), depth++, true; }
    bool end_array() override { return depth--, true; }
    bool key(string_t &k) override {
        if (depth == 1)
            array = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }
};

class WebProgram : public testing::Test {
  protected:
    std::string dir = make_temp_dir();
    FakeGuard guard{dir + "/orvex.sock", -1, {}};
    int port = free_port();
    pid_t web = -1;
    // A second start uses the same port, database and log. The short flush period keeps the waits
    // on stored history short.
    void start_web() {
        web = spawn_logged({WEB_BIN, "--socket", guard.path, "--listen",
                            "127.0.0.1:" + std::to_string(port), "--db", dir + "/web.db",
                            "--flush-seconds", "1"},
                           dir + "/web.out");
        ASSERT_GT(web, 0);
    }
    std::string out() { return read_file(dir + "/web.out"); }
    // Counts over the whole log, so what an earlier run of orvex-web said on the same file is
    // counted as well.
    size_t said(const std::string &what) {
        size_t n = 0;
        std::string o = out();
        for (size_t p = o.find(what); p != std::string::npos; p = o.find(what, p + 1))
            n++;
        return n;
    }
    nlohmann::json history(double from, double to) {
        std::string b = body(http_get(port, "/api/history?from=" + std::to_string(from) +
                                                "&to=" + std::to_string(to)));
        return nlohmann::json::parse(b, nullptr, false);
    }
    size_t minutes_stored(double from, double to) {
        nlohmann::json h = history(from, to);
        // An answer that is no JSON object, as while the server is still starting, counts as no
        // minutes, so wait_until simply tries again.
        return h.is_object() ? h["minutes"].size() : 0;
    }
    void TearDown() override {
        stop_process(web);
        guard.stop();
        if (!HasFailure())
            remove_tree(dir);
        else
            fprintf(stderr, "kept %s\n", dir.c_str());
    }
};

// Three spans of half an hour: the guard goes and comes back between the
// first two, orvex-web itself between the last two. All three are kept,
// and the times between them are gaps.
TEST_F(WebProgram, HistorySurvivesRestartsOfBothAndAGapStaysAGap) {
    // A whole minute three hours back. The spans end by base + 9000, which is 2.5 hours on, so all
    // of their times lie in the past.
    double base = std::floor(time(nullptr) / 60.0) * 60 - 3 * 3600;
    auto span = [&](double from) {
        std::string lines = hello(from);
        // 30 readings, at from + 0 to from + 1740, each in a minute of its own; hence the 30, 60
        // and 90 minutes awaited below.
        for (double t = from; t < from + 1800; t += 60)
            lines += reading(t, "co", "12.00");
        guard.send_all(lines);
    };
    guard.start();
    start_web();
    ASSERT_TRUE(guard.take()) << out();
    span(base);
    ASSERT_TRUE(wait_until([&] { return minutes_stored(base, base + 1800) == 30; })) << out();
    guard.stop(); // the guard goes away
    // The guard must not return before orvex-web has noticed that it went, or there would be no
    // second "watching the guard" to wait for.
    ASSERT_TRUE(wait_until([&] { return said("waiting for the guard") == 1; })) << out();
    guard.start();
    ASSERT_TRUE(guard.take()) << out();
    span(base + 3600);
    ASSERT_TRUE(wait_until([&] { return said("watching the guard") == 2; })) << out();
    EXPECT_EQ(said("waiting for the guard"), 1u) << "said once, not once per try";
    ASSERT_TRUE(wait_until([&] { return minutes_stored(base, base + 5400) == 60; })) << out();
    stop_process(web); // orvex-web goes away; the guard stays
    // The old connection leaves the list so that the next span goes only to the new one. The
    // listener stays open for orvex-web to find.
    guard.subscribers.clear();
    start_web();
    ASSERT_TRUE(guard.take()) << out();
    span(base + 7200);
    ASSERT_TRUE(wait_until([&] { return minutes_stored(base, base + 9000) == 90; })) << out();
    nlohmann::json h = history(base, base + 9000);
    ASSERT_EQ(h["gaps"].size(), 2u) << h["gaps"];
    // The gaps follow the times in the stream, not the clock of the test, which runs through all
    // this in far less time. 1740 is 29 * 60, the last reading; the gap ends with the hello at
    // 3600. The second is the same an hour later: 3600 + 1740 = 5340.
    EXPECT_EQ(h["gaps"][0][0], base + 1740) << "from the last reading of the first span";
    EXPECT_EQ(h["gaps"][0][1], base + 3600);
    EXPECT_EQ(h["gaps"][1][0], base + 5340);
    EXPECT_EQ(h["gaps"][1][1], base + 7200);
    // The page draws each span as its own line.
    std::string page = body(http_get(port, "/"));
    EXPECT_NE(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("class=\"gap\""), std::string::npos);
}

// SIGKILL while it writes: SQLite's own check passes, nothing committed
// is lost, and the minutes kept have no hole.
TEST_F(WebProgram, AKillDuringWritesLeavesASoundHistory) {
    guard.start();
    start_web();
    ASSERT_TRUE(guard.take()) << out();
    double base = std::floor(time(nullptr) / 60.0) * 60 - 86400;
    guard.send_all(hello(base));
    std::string db = dir + "/web.db";
    // Opens the database anew for each question, beside the running program, and waits up to 5
    // seconds for its locks. The result is -1 if the file or table is not there yet, which keeps
    // the loop below going.
    auto count = [&](const char *sql) {
        sqlite3 *h = nullptr;
        long long n = -1;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 5000);
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        // Closed even when the open failed, since SQLite may hand out a handle then too; the
        // statement has to be finalized before this.
        sqlite3_close(h);
        return n;
    };
    // A day of readings, two every second of their own time, in blocks;
    // the kill comes while blocks are still arriving.
    double t = base;
    long long committed = 0;
    int blocks = 0;
    // Each try sends the next block as well as testing: 100 readings, 50 seconds of stream time.
    // Only every tenth block asks the database, so at least 50 blocks go out before 5000 readings
    // can be found committed. t carries on from try to try, and stepping by 0.5 is exact in a
    // double.
    ASSERT_TRUE(wait_until([&] {
        std::string lines;
        for (int i = 0; i < 100; i++, t += 0.5)
            lines += reading(t, "co", std::to_string(int(t) % 50) + ".00");
        guard.send_all(lines);
        if (++blocks % 10 == 0)
            committed = count("SELECT count(*) FROM events WHERE kind = 'reading'");
        return committed >= 5000 && t < base + 86400;
    })) << out();
    ASSERT_EQ(kill(web, SIGKILL), 0);
    // Waits until the process is really gone, and with it its locks on the database.
    waitpid(web, nullptr, 0);
    // The pid has been reaped and the system may give it to another process, so it is not kept.
    web = -1;
    sqlite3 *h = nullptr;
    // Opened for writing, unlike in count, so that SQLite can recover from a journal the killed
    // program left before the check reads the file.
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(h);
    // At least as many and not exactly as many: more may have been committed between the last
    // count and the kill.
    EXPECT_GE(count("SELECT count(*) FROM events WHERE kind = 'reading'"), committed);
    long long first = count("SELECT min(minute) FROM minutes");
    long long last = count("SELECT max(minute) FROM minutes");
    // With two readings a second no minute of the stream is empty, so the rows must equal the
    // span: minutes 100 to 141 would have to be 42 rows.
    EXPECT_EQ(count("SELECT count(*) FROM minutes"), last - first + 1) << "every minute";
    EXPECT_EQ(first, (long long)(base / 60));
    // And it starts again on the same file.
    guard.subscribers.clear();
    start_web();
    ASSERT_TRUE(guard.take()) << out();
    guard.send_all(hello(t));
    // Two in one log: one from the killed run, one from this one.
    EXPECT_TRUE(wait_until([&] { return said("watching the guard") == 2; })) << out();
}

// A port check, a TCP probe, a browser's pre-connect: connections that
// close before they ask hold no slot; the next client is served.
TEST_F(WebProgram, AConnectionThatClosesBeforeAskingIsClosedAtOnce) {
    guard.start();
    start_web();
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "/metrics").empty(); })) << out();
    for (int i = 0; i < 40; i++) { // more than the 32 clients served at once
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string m = http_get(port, "/metrics");
    EXPECT_EQ(m.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << m << out();
}

// A request that arrives with the client's end (the FIN in the same read)
// is a request: answered, then closed. A client that ends its side before a
// whole request is let go.
TEST_F(WebProgram, ARequestThatComesWithItsEndIsAnswered) {
    guard.start();
    start_web();
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "/metrics").empty(); })) << out();
    for (int i = 0; i < 30; i++) {
        SCOPED_TRACE(i);
        std::string m = http_get(port, "/metrics", "Host: 127.0.0.1\r\n", true);
        ASSERT_EQ(m.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << m << out();
        EXPECT_NE(body(m).find("orvex_up "), std::string::npos) << m;
    }
    std::string page = http_get(port, "/", "Host: 127.0.0.1\r\n", true);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    double t = time(nullptr);
    std::string h =
        http_get(port, "/api/history?from=" + std::to_string(t - 3600) + "&to=" + std::to_string(t),
                 "Host: 127.0.0.1\r\n", true);
    EXPECT_TRUE(nlohmann::json::parse(body(h), nullptr, false).is_object()) << h;
    // Half a request, then the end: closed unanswered, and the slot is free.
    for (int i = 0; i < 40; i++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send(fd, "GET /metrics HT", 15, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char buf[256];
        EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
        close(fd);
    }
    std::string m = http_get(port, "/metrics");
    EXPECT_EQ(m.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << m << out();
}

TEST_F(WebProgram, TurnsAwayAHostOfAnotherSite) {
    guard.start();
    start_web();
    std::string p = std::to_string(port);
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "/metrics").empty(); })) << out();
    std::string a = http_get(port, "/api/history", "Host: rebind.example:" + p + "\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << a;
    EXPECT_EQ(body(a), "orvex-web answers for 127.0.0.1:" + p +
                           ", localhost and this board's name, not for rebind.example:" + p +
                           " (another name of the board's: orvex-web --host NAME)\n");
    a = http_get(port, "/", "");
    EXPECT_EQ(a.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << a;
    for (const std::string &host : {"localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p}) {
        a = http_get(port, "/metrics", "Host: " + host + "\r\n");
        EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << host << "\n" << a;
    }
}

TEST_F(WebProgram, ASecondOnTheSameHistoryIsRefused) {
    guard.start();
    start_web();
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "/metrics").empty(); })) << out();
    int other = free_port();
    Ran second = run_program({WEB_BIN, "--socket", guard.path, "--listen",
                              "127.0.0.1:" + std::to_string(other), "--db", dir + "/web.db"});
    EXPECT_EQ(second.status, 1);
    const std::string head =
        "orvex-web: " + dir + "/web.db: another orvex-web keeps its history there (pid " +
        std::to_string(web) + ", serving http://127.0.0.1:" + std::to_string(port) + "/ since ";
    EXPECT_EQ(second.err.compare(0, head.size(), head), 0) << second.err;
    const std::string tail = "); give each its own --db\n";
    EXPECT_TRUE(second.err.size() > tail.size() &&
                second.err.compare(second.err.size() - tail.size(), tail.size(), tail) == 0)
        << second.err;
    EXPECT_EQ(http_get(other, "/metrics"), "") << "the second serves nothing";
    EXPECT_EQ(http_get(port, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
        << "the first goes on";
}

// What orvex-web holds follows the page and a part of an answer, never the
// history asked for: 90 days of minutes and a week of a node that floods
// danger reports, asked for whole by several clients at once, and drawn.
// Its peak (VmHWM) stays far below the unit's MemoryMax=128M; before, 30
// days of /api/history alone took 244 MB.
TEST_F(WebProgram, ItsMemoryFollowsThePageNotTheHistory) {
    const double now = std::floor(time(nullptr) / 60.0) * 60, days = 90;
    const long long minutes = (long long)(days * 1440), dangers = 100000, alerts = 2000;
    {
        Store s;
        ASSERT_EQ(store_open(s, dir + "/web.db"), "");
        char sql[2048];
        snprintf(sql, sizeof sql,
                 "BEGIN;"
                 "WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < %lld) "
                 "INSERT INTO minutes SELECT %lld + i, q.name, 1 + i %% 7, 3 + i %% 7, 1, "
                 "5 + i %% 7 FROM m, (SELECT 'temperature' AS name UNION SELECT 'co' UNION SELECT "
                 "'co2' UNION SELECT 'onboard_temperature') AS q;"
                 "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < %lld) "
                 "INSERT INTO events(t, kind, line) SELECT %f + i * 6.048, 'danger', "
                 "'{\"time\":' || (%f + i * 6.048) || ',\"kind\":\"danger\"}' FROM d;"
                 "WITH RECURSIVE a(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM a WHERE i < %lld) "
                 "INSERT INTO events(t, kind, line) SELECT %f + i * 43.2, 'alert', "
                 "'{\"time\":' || (%f + i * 43.2) || ',\"kind\":\"alert\",\"cause\":"
                 "\"danger\",\"subject\":\"S\",\"text\":\"Kitchen danger\"}' FROM a;"
                 "INSERT INTO runs(start, end) VALUES(%f, %f);"
                 "COMMIT;",
                 minutes - 1, (long long)((now - days * 86400) / 60), dangers - 1, now - 7 * 86400,
                 now - 7 * 86400, alerts - 1, now - 86400, now - 86400, now - days * 86400, now);
        char *err = nullptr;
        ASSERT_EQ(sqlite3_exec(s.db, sql, nullptr, nullptr, &err), SQLITE_OK) << err;
        store_close(s);
    }
    guard.start(); // it never answers: the page and the history alone
    start_web();
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "/metrics").empty(); })) << out();
    // Several clients ask for all of it at once and read it, a piece of
    // each in turn. The first one's body goes to a file and is counted as
    // it is parsed; the others' are only followed to their end.
    const int clients = 4;
    std::string ask = "GET /api/history?from=" + std::to_string(now - days * 86400) +
                      "&to=" + std::to_string(now + 60) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Unchunk> answers(clients);
    std::vector<int> fds;
    FILE *first = fopen((dir + "/history.json").c_str(), "w");
    ASSERT_NE(first, nullptr);
    answers[0].body = first;
    for (int i = 0; i < clients; i++) {
        fds.push_back(connect_to(port));
        ASSERT_GE(fds.back(), 0);
        send(fds.back(), ask.data(), ask.size(), MSG_NOSIGNAL);
    }
    for (int left = clients; left > 0;)
        for (int i = 0; i < clients; i++) {
            if (fds[size_t(i)] < 0)
                continue;
            char buf[16384];
            ssize_t n = recv(fds[size_t(i)], buf, sizeof buf, 0);
            if (n > 0 && answers[size_t(i)].take(buf, size_t(n)))
                continue;
            close(fds[size_t(i)]);
            fds[size_t(i)] = -1;
            left--;
        }
    fclose(first);
    for (const Unchunk &a : answers) {
        EXPECT_TRUE(a.ended) << "an answer cut short: " << a.head;
        EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.head;
        EXPECT_EQ(a.bytes, answers[0].bytes);
    }
    std::ifstream in(dir + "/history.json");
    Counter counted;
    EXPECT_TRUE(nlohmann::json::sax_parse(in, &counted)) << "not JSON";
    EXPECT_EQ(counted.items["minutes"], minutes * 4);
    EXPECT_EQ(counted.items["events"], dangers + alerts);
    EXPECT_EQ(counted.items["gaps"], 1) << "the time before the first run";
    unlink((dir + "/history.json").c_str());
    // The page draws the week of danger reports as counts per column.
    for (int i = 0; i < 3; i++) {
        std::string page = http_get(port, "/");
        ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 300);
        EXPECT_LT(page.size(), 600000u);
        EXPECT_NE(page.find(" earlier alerts</td>"), std::string::npos) << "30 of them shown";
    }
    std::string status = read_file("/proc/" + std::to_string(web) + "/status");
    size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos) << status;
    long peak_kb = atol(status.c_str() + at + 6);
    RecordProperty("VmHWM_kB", int(peak_kb));
    fprintf(stderr, "orvex-web's peak: %ld kB\n", peak_kb);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak_kb, 64 * 1024) << "of the unit's 128 MiB";
#else
    // AddressSanitizer keeps what is freed in quarantine (256 MiB) and
    // shadows it all: the peak says nothing of orvex-web's own there.
#endif
}

TEST_F(WebProgram, ABoardOnTheNetworkNeedsAPassword) {
    // Without a password the program must refuse and exit by itself, as run_program collects its
    // status and its error output.
    Ran r = run_program(
        {WEB_BIN, "--listen", "0.0.0.0:" + std::to_string(port), "--db", dir + "/web.db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvex-web: --listen 0.0.0.0:" + std::to_string(port) +
                         " is not a loopback address: it needs a password (--password-file "
                         "FILE, or the credential web-password)\n");
    write_file(dir + "/pw", "open sesame\n");
    // The file must be its owner's only, or read_password refuses it.
    chmod((dir + "/pw").c_str(), 0600);
    web = spawn_logged({WEB_BIN, "--socket", guard.path, "--listen",
                        "127.0.0.1:" + std::to_string(port), "--db", dir + "/web.db",
                        "--password-file", dir + "/pw"},
                       dir + "/web.out");
    // The guard is never started here: the board has to answer without one. Any answer at all ends
    // the wait, and the next line looks at which one it is.
    ASSERT_TRUE(wait_until([&] { return !http_get(port, "/metrics").empty(); })) << out();
    EXPECT_EQ(http_get(port, "/metrics").rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    // No file can be created in /proc, not even by root, so this fails whoever runs the test.
    Ran unwritable = run_program(
        {WEB_BIN, "--db", "/proc/web.db", "--listen", "127.0.0.1:" + std::to_string(free_port())});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err.rfind("orvex-web: /proc/web.db: ", 0), 0u) << unwritable.err;
}

} // namespace
