// The HTTP channels: the heartbeat's rules and the push message's form on a
// clock and in memory; the client against HTTP(S) servers of the test's own
// on loopback (http_server.py), which record every request.
#include "http/http.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;
using std::chrono::seconds;

namespace {

// Polls for an outcome with a generous deadline: the machine may be busy.
bool wait_until(const std::function<bool()> &done, int deadline_seconds = 30) {
    auto end = steady::now() + seconds(deadline_seconds);
    while (!done()) {
        if (steady::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

const char *const no_url_chars = "HEARTBEAT must be a URL without spaces, control characters or "
                                 "non-ASCII characters (percent-encode them)";
const char *const bad_seconds = "HEARTBEAT_SECONDS must be a number of seconds from 5 to 86400, "
                                "got '";

} // namespace

// --- URLs and settings

TEST(HttpUrl, Problems) {
    struct Case {
        const char *value, *problem;
    } cases[] = {
        {"https://hc-ping.example/4f1c", ""},
        {"http://127.0.0.1:8080/ping", ""},
        {"https://user:secret@ntfy.example/kitchen?x=1", ""},
        {"", "HEARTBEAT must not be empty"},
        {"hc-ping.example/4f1c", "HEARTBEAT must be a URL starting with http:// or https://"},
        {"ftp://files.example/x", "HEARTBEAT must be an http:// or https:// URL, got a ftp:// one"},
        {"https:///path", "HEARTBEAT must name a host, as in https://HOST/PATH"},
        {"https://host.example/a b", no_url_chars},
        {"https://küche.example/", no_url_chars},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_url_problem("HEARTBEAT", c.value), c.problem) << c.value;
    // The value is never repeated: its path may be the secret.
    EXPECT_EQ(http_url_problem("PUSH", "gopher://h/topic-secret").find("topic-secret"),
              std::string::npos);
}

TEST(HttpUrl, Host) {
    struct Case {
        const char *url, *host;
    } cases[] = {
        {"https://hc-ping.example/4f1c", "hc-ping.example"},
        {"http://127.0.0.1:8080/ping?k=v", "127.0.0.1:8080"},
        {"https://user:secret@ntfy.example/kitchen", "ntfy.example"},
        {"http://[::1]:81/x", "[::1]:81"},
        {"not a url", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_url_host(c.url), c.host) << c.url;
}

// A login is a user, a password, or ntfy's auth parameter in the query.
TEST(HttpUrl, Login) {
    struct Case {
        const char *url;
        bool login;
    } cases[] = {
        {"https://ntfy.example/kitchen", false},
        {"https://u:pw@ntfy.example/kitchen", true},
        {"https://u@ntfy.example/kitchen", true},
        {"https://:pw@ntfy.example/kitchen", true},
        {"https://ntfy.example/kitchen?auth=QmFzaWMg", true},
        {"https://ntfy.example/kitchen?x=1&auth=QmFzaWMg", true},
        {"https://ntfy.example/kitchen?x=1;auth=QmFzaWMg", true},
        {"https://ntfy.example/kitchen?%61uth=QmFzaWMg", true},
        {"https://ntfy.example/kitchen?auth", true},
        {"https://ntfy.example/kitchen?author=me&authx=1&xauth=2", false},
        {"https://ntfy.example/auth?title=x", false},
        {"https://ntfy.example/kitchen#auth=x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_url_has_login(c.url), c.login) << c.url;
}

TEST(Heartbeat, Settings) {
    struct Case {
        const char *key, *value;
        std::string problem;
        int seconds;
    } cases[] = {
        {"HEARTBEAT_SECONDS", "5", "", 5},
        {"HEARTBEAT_SECONDS", "86400", "", 86400},
        {"HEARTBEAT_SECONDS", "4", bad_seconds + std::string("4'"), 60},
        {"HEARTBEAT_SECONDS", "86401", bad_seconds + std::string("86401'"), 60},
        {"HEARTBEAT_SECONDS", "1e3", bad_seconds + std::string("1e3'"), 60},
        {"HEARTBEAT_SECONDS", "", bad_seconds + std::string("'"), 60},
        {"HEARTBEAT", "mailto:x@y", "HEARTBEAT must be a URL starting with http:// or https://",
         60},
    };
    for (const Case &c : cases) {
        HeartbeatSettings s;
        EXPECT_EQ(heartbeat_setting(s, c.key, c.value), c.problem) << c.key << "=" << c.value;
        EXPECT_EQ(s.seconds, c.seconds) << c.key << "=" << c.value;
        EXPECT_EQ(s.url, "");
    }
    HeartbeatSettings s;
    EXPECT_EQ(heartbeat_setting(s, "HEARTBEAT", "https://hc.example/abc"), "");
    EXPECT_EQ(s.url, "https://hc.example/abc");
}

TEST(Heartbeat, FailUrl) {
    struct Case {
        const char *url, *fail;
    } cases[] = {
        {"https://hc.example/abc", "https://hc.example/abc/fail"},
        {"https://hc.example/abc/", "https://hc.example/abc/fail"},
        {"https://hc.example", "https://hc.example/fail"},
        {"https://hc.example/abc?create=1", "https://hc.example/abc/fail?create=1"},
        {"https://hc.example?create=1", "https://hc.example/fail?create=1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(heartbeat_fail_url(c.url), c.fail) << c.url;
}

// The rules on a clock of the test's: each step is a turn of the loop at
// `at` seconds, seeing or blind, and what it must GET then.
TEST(Heartbeat, Rules) {
    struct Step {
        int at;
        bool seeing;
        const char *get; // "" nothing, "ping", "fail"
        int next_ms;     // heartbeat_next_ms after the turn
    } steps[] = {
        {0, true, "ping", 60000},    // a start pings at once
        {30, true, "", 30000},       //
        {59, true, "", 1000},        //
        {60, true, "ping", 60000},   // on the period
        {125, true, "ping", 55000},  // late: the next stays on the grid
        {130, false, "fail", -1},    // blind: one /fail
        {131, false, "", -1},        // and nothing more
        {300, false, "", -1},        // not even past the period
        {310, true, "ping", 60000},  // seeing again: at once
        {369, true, "", 1000},       //
        {370, true, "ping", 60000},  //
        {371, false, "fail", -1},    // a second blindness: its own /fail
        {372, true, "ping", 60000},  //
        {1000, true, "ping", 60000}, // after a stall: one ping, no burst
        {1001, true, "", 59000},     //
    };
    steady::time_point t0 = steady::now();
    HeartbeatSettings s;
    s.url = "https://hc.example/abc";
    Heartbeat h = heartbeat_start(s, t0);
    for (const Step &st : steps) {
        steady::time_point now = t0 + seconds(st.at);
        heartbeat_seeing(h, st.seeing, now);
        std::string want = std::string(st.get) == "ping"   ? s.url
                           : std::string(st.get) == "fail" ? s.url + "/fail"
                                                           : "";
        EXPECT_EQ(heartbeat_due(h, now), want) << "at " << st.at;
        EXPECT_EQ(heartbeat_due(h, now), "") << "twice at " << st.at;
        EXPECT_EQ(heartbeat_next_ms(h, now), st.next_ms) << "at " << st.at;
    }
    Heartbeat off = heartbeat_start(HeartbeatSettings(), t0);
    EXPECT_EQ(heartbeat_due(off, t0), "");
    EXPECT_EQ(heartbeat_next_ms(off, t0), -1);
}

TEST(Push, PriorityAndTags) {
    struct Case {
        PushKind kind;
        int priority;
        const char *tags;
    } cases[] = {
        {PushKind::danger, 5, "rotating_light"},
        {PushKind::threshold, 4, "warning"},
        {PushKind::silence, 4, "mute"},
        {PushKind::all_clear, 3, "white_check_mark"},
        {PushKind::back, 3, "eyes"},
        {PushKind::test, 3, "bell"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(push_priority(c.kind), c.priority);
        EXPECT_EQ(push_tags(c.kind), c.tags);
    }
}

TEST(Push, HeaderText) {
    struct Case {
        std::string text, header;
    } cases[] = {
        {"Kitchen alarm", "Kitchen alarm"},
        {"", ""},
        {"厨房报警", "=?UTF-8?B?5Y6o5oi/5oql6K2m?="},
        {"a=?b", "=?UTF-8?B?YT0/Yg==?="},
        {"line\r\nX-Injected: 1", "=?UTF-8?B?bGluZQ0KWC1JbmplY3RlZDogMQ==?="},
        {"\xff", "=?UTF-8?B?77+9?="}, // no UTF-8: U+FFFD
    };
    for (const Case &c : cases)
        EXPECT_EQ(push_header_text(c.text), c.header) << c.text;
    // A long title: words of whole characters, none over 75 bytes.
    std::string title;
    for (int i = 0; i < 40; i++)
        title += "报";
    std::istringstream words(push_header_text(title));
    std::string word;
    int n = 0;
    while (words >> word) {
        n++;
        EXPECT_LE(word.size(), 75u);
        EXPECT_EQ(word.substr(0, 10), "=?UTF-8?B?");
        EXPECT_EQ((word.size() - 12) % 4, 0u);
    }
    EXPECT_EQ(n, 3); // 120 bytes, 45 (15 characters) a word
}

TEST(Push, Request) {
    PushSettings s;
    s.url = "https://ntfy.example/kitchen";
    s.token = "tk_abc";
    HttpRequest r = push_request(s, "厨房报警", "CO: 60.000 ppm\nkitchen one", PushKind::danger);
    EXPECT_EQ(r.channel, HttpChannel::push);
    EXPECT_TRUE(r.post);
    EXPECT_EQ(r.url, s.url);
    EXPECT_EQ(r.headers,
              (std::vector<std::string>{
                  "Title: =?UTF-8?B?5Y6o5oi/5oql6K2m?=", "Priority: 5", "Tags: rotating_light",
                  "Content-Type: text/plain; charset=utf-8", "Authorization: Bearer tk_abc"}));
    EXPECT_EQ(r.body, "CO: 60.000 ppm\nkitchen one");
    s.token.clear();
    r = push_request(s, "t", std::string(5000, 'x') + "\xc3", PushKind::back);
    EXPECT_EQ(r.headers.size(), 4u); // no token, no Authorization
    EXPECT_EQ(r.body, std::string(push_text_max, 'x'));
    r = push_request(s, "t", "bad \xc3( byte", PushKind::back);
    EXPECT_EQ(r.body, "bad \xEF\xBF\xBD( byte");
}

TEST(Push, TokenSources) {
    std::string dir = make_temp_dir();
    std::string file = dir + "/token", open_file = dir + "/open", empty = dir + "/empty";
    write_file(file, "tk_secret\nsecond line\n");
    write_file(open_file, "tk_secret\n");
    write_file(empty, "\n");
    chmod(file.c_str(), 0600);
    chmod(open_file.c_str(), 0644);
    chmod(empty.c_str(), 0600);
    PushSettings s;
    EXPECT_EQ(push_setting(s, "PUSH_TOKEN_FILE", file), "");
    EXPECT_EQ(s.token, "tk_secret");
    std::string notice, off;
    EXPECT_EQ(push_check(s, 0600, false, notice, off), "PUSH_TOKEN_FILE needs PUSH");
    EXPECT_EQ(push_setting(s, "PUSH_TOKEN_FILE", open_file),
              "PUSH_TOKEN_FILE " + open_file +
                  ": group or others may read or write it (mode 0644); make it readable by its "
                  "owner only: chmod 600 " +
                  open_file);
    EXPECT_EQ(push_setting(s, "PUSH_TOKEN_FILE", empty),
              "PUSH_TOKEN_FILE " + empty + ": holds no token on its first line");
    EXPECT_EQ(push_setting(s, "PUSH_TOKEN_FILE", dir + "/none"),
              "PUSH_TOKEN_FILE " + dir + "/none: No such file or directory");
    EXPECT_EQ(push_setting(s, "PUSH", "https://ntfy.example/k"), "");

    // The credential, when no file gave a token.
    std::string credentials = dir + "/credentials";
    mkdir(credentials.c_str(), 0700);
    write_file(credentials + "/push-token", "tk_credential\n");
    chmod((credentials + "/push-token").c_str(), 0400);
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    PushSettings from_credential;
    from_credential.url = "https://ntfy.example/k";
    EXPECT_EQ(push_check(from_credential, 0644, false, notice, off), "");
    EXPECT_EQ(notice, "");
    EXPECT_EQ(from_credential.token, "tk_credential");
    PushSettings from_file = from_credential;
    from_file.token = "tk_file";
    EXPECT_EQ(push_check(from_file, 0644, false, notice, off), "");
    EXPECT_EQ(from_file.token, "tk_file");
    unsetenv("CREDENTIALS_DIRECTORY");
    PushSettings none;
    none.url = "https://ntfy.example/k";
    EXPECT_EQ(push_check(none, 0644, false, notice, off), "");
    EXPECT_EQ(none.token, "");
    EXPECT_EQ(notice,
              "push: to ntfy.example without a token (PUSH_TOKEN_FILE, or the credential "
              "push-token, the drop-in /etc/systemd/system/orvex.service.d/credentials.conf "
              "with the two lines [Service] and LoadCredential=push-token:/etc/orvex/"
              "push-token, then systemctl daemon-reload and systemctl restart "
              "orvex.service): a server that needs one refuses every alert (401 or 403)")
        << "said at the start, not at the first alert";
    remove_tree(dir);
}

// A URL that carries a secret (a login in PUSH, any HEARTBEAT, whose path is
// the check's) is used only where only the guard reads it; one found where
// others may read it turns its channel off, never the guard, and says the
// ways out (under systemd the credential alone), never the URL.
TEST(HttpSecrets, URLsThatCarryASecretStandWhereOnlyTheGuardReadsThem) {
    std::string dir = make_temp_dir();
    std::string url_file = dir + "/url", credentials = dir + "/credentials";
    write_file(url_file, "https://hc.example/ping/s3cret\n");
    chmod(url_file.c_str(), 0600);
    mkdir(credentials.c_str(), 0700);
    unsetenv("CREDENTIALS_DIRECTORY");
    unsetenv("ORVEX_INSTANCE");
    const std::string way = "the drop-in /etc/systemd/system/orvex.service.d/credentials.conf "
                            "with the two lines [Service] and "
                            "LoadCredential=heartbeat-url:/etc/orvex/heartbeat-url, then "
                            "systemctl daemon-reload and systemctl restart orvex.service";
    const std::string exposed =
        "HEARTBEAT stands in a file that group or others may read (mode 0644): its URL is the "
        "check's secret, and whoever reads it can keep the check green while the guard is "
        "dead. The heartbeat is off, and the guard watches on without it, until the URL is "
        "given where only the guard reads it: ";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> keys;
        unsigned mode;
        bool managed;
        std::string problem; // "": the start goes on
        std::string url;     // the URL used; "" none
        std::string off_said, off;
    } cases[] = {
        {"HEARTBEAT in a file only its owner reads",
         {{"HEARTBEAT", "https://hc.example/p/x"}},
         0600,
         false,
         "",
         "https://hc.example/p/x",
         "",
         ""},
        {"HEARTBEAT in a file others may read, by hand",
         {{"HEARTBEAT", "https://hc.example/p/x"}},
         0644,
         false,
         "",
         "",
         exposed +
             "on the first line of a file that only its owner may read, named in "
             "HEARTBEAT_FILE, or under systemd as the credential heartbeat-url (" +
             way +
             ") with HEARTBEAT taken out of orvex.conf, or in orvex.conf made readable "
             "by its owner only",
         "HEARTBEAT stands in a file that group or others may read (mode 0644); give it in "
         "HEARTBEAT_FILE or as the credential heartbeat-url"},
        {"HEARTBEAT in a file others may read, under systemd",
         {{"HEARTBEAT", "https://hc.example/p/x"}, {"HEARTBEAT_SECONDS", "30"}},
         0640,
         true,
         "",
         "",
         "HEARTBEAT stands in a file that group or others may read (mode 0640): its URL is the "
         "check's secret, and whoever reads it can keep the check green while the guard is "
         "dead. The heartbeat is off, and the guard watches on without it, until the URL is "
         "given where only the guard reads it: as the credential heartbeat-url, the URL on the "
         "first line of /etc/orvex/heartbeat-url (install -m 0600 /dev/null "
         "/etc/orvex/heartbeat-url), " +
             way + ", and HEARTBEAT taken out of orvex.conf",
         "HEARTBEAT stands in a file that group or others may read (mode 0640); give it as the "
         "credential heartbeat-url"},
        {"HEARTBEAT_FILE",
         {{"HEARTBEAT_FILE", url_file}},
         0644,
         true,
         "",
         "https://hc.example/ping/s3cret",
         "",
         ""},
        {"both",
         {{"HEARTBEAT", "https://hc.example/p/x"}, {"HEARTBEAT_FILE", url_file}},
         0644,
         false,
         "give HEARTBEAT or HEARTBEAT_FILE, not both",
         "https://hc.example/ping/s3cret",
         "",
         ""},
        {"a period without a URL",
         {{"HEARTBEAT_SECONDS", "30"}},
         0644,
         false,
         "HEARTBEAT_SECONDS without HEARTBEAT (or HEARTBEAT_FILE, or the credential "
         "heartbeat-url) does nothing",
         "",
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeartbeatSettings s;
        for (const auto &[key, value] : c.keys)
            ASSERT_EQ(heartbeat_setting(s, key, value), "");
        std::string off_said = "stale";
        EXPECT_EQ(heartbeat_check(s, c.mode, c.managed, off_said), c.problem);
        EXPECT_EQ(s.url, c.url);
        EXPECT_EQ(off_said, c.off_said);
        EXPECT_EQ(s.off, c.off);
        EXPECT_EQ(s.off_host, c.off.empty() ? "" : "hc.example");
        EXPECT_EQ(off_said.find("/p/x"), std::string::npos);
    }
    // The credential, when no key names a URL; never repeated when it is none.
    write_file(credentials + "/heartbeat-url", "https://hc.example/ping/cred\n");
    chmod((credentials + "/heartbeat-url").c_str(), 0400);
    write_file(credentials + "/push-url", "not a url s3cret\n");
    chmod((credentials + "/push-url").c_str(), 0400);
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    std::string said, off_said;
    HeartbeatSettings from_credential;
    EXPECT_EQ(heartbeat_check(from_credential, 0644, true, off_said), "");
    EXPECT_EQ(from_credential.url, "https://hc.example/ping/cred");
    PushSettings bad;
    std::string problem = push_check(bad, 0644, false, said, off_said);
    EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
    EXPECT_EQ(
        problem.rfind("the credential push-url " + credentials + "/push-url must be a URL", 0), 0u)
        << problem;
    unsetenv("CREDENTIALS_DIRECTORY");

    // A push URL with a login (a user, a password, ntfy's auth parameter):
    // off where others may read it, and no word of a missing token.
    const std::string push_exposed =
        "PUSH holds a login (a user, a password or an auth parameter) and stands in a file "
        "that group or others may read (mode 0644): whoever reads it can send false alerts. "
        "Push is off, and the guard watches on without it, until the login is given where only "
        "the guard reads it: ";
    for (const char *url :
         {"https://u:pw@ntfy.example/t", "https://ntfy.example/t?auth=QmFzaWMgdTpwdw"}) {
        SCOPED_TRACE(url);
        PushSettings login;
        ASSERT_EQ(push_setting(login, "PUSH", url), "");
        EXPECT_EQ(push_check(login, 0644, false, said, off_said), "");
        EXPECT_EQ(off_said,
                  push_exposed +
                      "a token (PUSH_TOKEN_FILE, or the credential push-token) and PUSH without "
                      "the login, or the URL on the first line of a file that only its owner may "
                      "read, named in PUSH_FILE, or under systemd as the credential push-url (the "
                      "drop-in /etc/systemd/system/orvex.service.d/credentials.conf with the two "
                      "lines [Service] and LoadCredential=push-url:/etc/orvex/push-url, then "
                      "systemctl daemon-reload and systemctl restart orvex.service) with PUSH "
                      "taken out of orvex.conf, or in orvex.conf made readable by its owner "
                      "only");
        EXPECT_EQ(login.url, "") << "nothing is pushed with it";
        EXPECT_EQ(login.off_host, "ntfy.example");
        EXPECT_EQ(login.off,
                  "PUSH holds a login (a user, a password or an auth parameter) and stands in a "
                  "file that group or others may read (mode 0644); give a token "
                  "(PUSH_TOKEN_FILE, or the credential push-token) instead");
        EXPECT_EQ(said, "") << "a login needs no token";
        PushSettings managed;
        ASSERT_EQ(push_setting(managed, "PUSH", url), "");
        EXPECT_EQ(push_check(managed, 0644, true, said, off_said), "");
        EXPECT_EQ(off_said,
                  push_exposed +
                      "a token as the credential push-token (the drop-in "
                      "/etc/systemd/system/orvex.service.d/credentials.conf with the two lines "
                      "[Service] and LoadCredential=push-token:/etc/orvex/push-token, then "
                      "systemctl daemon-reload and systemctl restart orvex.service) and PUSH "
                      "without the login, or the whole URL as the credential push-url "
                      "(LoadCredential=push-url:/etc/orvex/push-url in the same drop-in) and PUSH "
                      "taken out of orvex.conf");
        EXPECT_EQ(managed.off, "PUSH holds a login (a user, a password or an auth parameter) and "
                               "stands in a file that group or others may read (mode 0644); give "
                               "a token as the credential push-token instead");
        PushSettings owner_only;
        ASSERT_EQ(push_setting(owner_only, "PUSH", url), "");
        EXPECT_EQ(push_check(owner_only, 0600, false, said, off_said), "");
        EXPECT_EQ(owner_only.url, url);
        EXPECT_EQ(off_said, "");
        EXPECT_EQ(said, "") << "a login needs no token: it said " << said;
    }
    PushSettings plain;
    ASSERT_EQ(push_setting(plain, "PUSH", "https://ntfy.example/t"), "");
    EXPECT_EQ(push_check(plain, 0644, false, said, off_said), "");
    EXPECT_EQ(plain.url, "https://ntfy.example/t");
    EXPECT_EQ(off_said, "");
    PushSettings from_file;
    write_file(url_file, "https://u:pw@ntfy.example/t\n");
    ASSERT_EQ(push_setting(from_file, "PUSH_FILE", url_file), "");
    EXPECT_EQ(push_check(from_file, 0644, false, said, off_said), "");
    EXPECT_EQ(from_file.url, "https://u:pw@ntfy.example/t");
    ASSERT_EQ(push_setting(from_file, "PUSH", "https://ntfy.example/t"), "");
    EXPECT_EQ(push_check(from_file, 0600, false, said, off_said),
              "give PUSH or PUSH_FILE, not both");
    remove_tree(dir);
}

// --- the client against servers of the test's own

namespace {

// Standard error into a file that the test reads while the client writes:
// the network thread says its states when it likes.
struct StderrFile {
    std::string path;
    int saved = -1;
};

StderrFile stderr_to(const std::string &path) {
    fflush(stderr);
    StderrFile f{path, dup(2)};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
    return f;
}

void stderr_back(StderrFile &f) {
    if (f.saved < 0)
        return;
    fflush(stderr);
    dup2(f.saved, 2);
    close(f.saved);
    f.saved = -1;
}

struct Server {
    std::string dir;
    pid_t pid = -1;
    int port = 0;
};

Server start_server(const std::string &dir, const std::string &cert = "",
                    const std::string &key = "") {
    Server s{dir};
    std::string script = std::string(ORVEX_SOURCE_DIR) + "/tests/http_server.py";
    s.pid = fork();
    if (s.pid == 0) {
        if (cert.empty())
            execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(), (char *)nullptr);
        else
            execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(), cert.c_str(),
                  key.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (wait_until([&] { return file_exists(dir + "/port"); }))
        s.port = std::stoi(read_file(dir + "/port"));
    return s;
}

void stop_server(Server &s) {
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    s.pid = -1;
}

// How the server answers: for every path, or for those whose first segment
// is `segment`. Atomic: the server never reads half a mode.
void set_mode(const Server &s, const std::string &mode, const std::string &segment = "") {
    std::string name = s.dir + (segment.empty() ? "/mode" : "/mode-" + segment);
    write_file(name + ".tmp", mode);
    rename((name + ".tmp").c_str(), name.c_str());
}

std::vector<json> requests(const Server &s) {
    std::vector<json> all;
    std::istringstream lines(read_file(s.dir + "/requests.jsonl"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line.back() == '}')
            all.push_back(json::parse(line));
    return all;
}

std::string header(const json &request, const std::string &name) {
    for (const json &h : request["headers"])
        if (h[0] == name)
            return h[1];
    return "";
}

// A loopback port where nothing listens.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), n);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

HttpVerdict::State state_of(long id) { return http_verdict(id).state; }

class HttpClient : public testing::Test {
  protected:
    std::string dir;
    Server server;
    StderrFile err;
    HttpOptions options;

    void SetUp() override {
        dir = make_temp_dir();
        mkdir((dir + "/srv").c_str(), 0700);
        err = stderr_to(dir + "/stderr");
    }

    // The client with `options`, and a plain server (or a TLS one).
    void start(bool with_server = true, const std::string &cert = "", const std::string &key = "") {
        if (with_server) {
            server = start_server(dir + "/srv", cert, key);
            ASSERT_NE(server.port, 0);
        }
        ASSERT_TRUE(http_start(options));
    }

    void TearDown() override {
        http_stop();
        stop_server(server);
        stderr_back(err);
        remove_tree(dir);
    }

    std::string url(const std::string &path, const std::string &scheme = "http") {
        return scheme + "://127.0.0.1:" + std::to_string(server.port) + path;
    }

    std::string where() { return "127.0.0.1:" + std::to_string(server.port); }

    std::string said() { return read_file(dir + "/stderr"); }

    bool said_has(const std::string &line) {
        return wait_until([&] { return said().find(line + "\n") != std::string::npos; });
    }

    int count(const std::string &text) {
        std::string all = said();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }

    size_t recorded() { return requests(server).size(); }
};

} // namespace

// The rules drive the client on a clock of the test's; the server hears
// the pings, the one /fail and the pings again.
TEST_F(HttpClient, HeartbeatAtThePeriodFailOnceAndBack) {
    start();
    HeartbeatSettings s;
    s.url = url("/ping/4f1c");
    s.seconds = 60;
    steady::time_point t0 = steady::now();
    Heartbeat h = heartbeat_start(s, t0);
    struct Turn {
        int at;
        bool seeing;
    } turns[] = {{0, true},    {30, true},  {60, true},  {90, false}, {150, false},
                 {210, false}, {215, true}, {250, true}, {275, true}};
    long last = 0;
    for (const Turn &t : turns) {
        heartbeat_seeing(h, t.seeing, t0 + seconds(t.at));
        std::string get = heartbeat_due(h, t0 + seconds(t.at));
        if (get.empty())
            continue;
        size_t before = recorded();
        last = http_send(heartbeat_request(get));
        ASSERT_GT(last, 0);
        // One at a time, so that the order on the server is the order sent.
        ASSERT_TRUE(wait_until([&] { return state_of(last) == HttpVerdict::sent; }));
        EXPECT_EQ(recorded(), before + 1);
    }
    std::vector<std::string> paths;
    for (const json &r : requests(server)) {
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["body"], "");
        paths.push_back(r["path"]);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/ping/4f1c", "/ping/4f1c", "/ping/4f1c/fail",
                                               "/ping/4f1c", "/ping/4f1c"}));
    EXPECT_EQ(http_verdict(last).reason, where() + " answered 200");
    EXPECT_TRUE(said_has("heartbeat: " + where() + " answers"));
    EXPECT_EQ(count("heartbeat:"), 1); // said once, not per ping
}

// A push as ntfy's protocol has it, with a title in Chinese decoded by
// Python's email package, the token as a Bearer authorization.
TEST_F(HttpClient, PushFollowsTheProtocol) {
    start();
    PushSettings s;
    s.url = url("/kitchen-alerts");
    s.token = "tk_0123456789";
    struct Case {
        PushKind kind;
        std::string title, text, priority, tags;
    } cases[] = {
        {PushKind::danger, "厨房报警", "CH4 danger\nkitchen one", "5", "rotating_light"},
        {PushKind::threshold, "Kitchen: CO 60.000 ppm", "CO: 60.000 ppm", "4", "warning"},
        {PushKind::all_clear, "厨房报警解除", "all clear", "3", "white_check_mark"},
    };
    long last = 0;
    for (const Case &c : cases)
        last = http_send(push_request(s, c.title, c.text, c.kind));
    ASSERT_TRUE(wait_until([&] { return state_of(last) == HttpVerdict::sent; }));
    std::vector<json> got = requests(server);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const Case &c = cases[i];
        const json &r = got[i]; // in order, one under way at a time
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/kitchen-alerts");
        EXPECT_EQ(r["title"], c.title);
        EXPECT_EQ(header(r, "Priority"), c.priority);
        EXPECT_EQ(header(r, "Tags"), c.tags);
        EXPECT_EQ(header(r, "Authorization"), "Bearer tk_0123456789");
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(r, "Expect"), "");
        EXPECT_EQ(r["body"], c.text);
        EXPECT_TRUE(r["utf8"].get<bool>());
    }
    EXPECT_EQ(http_verdict(last).tries, 1);
}

// A server that hangs: handing over returns while the server still holds
// the first request, the queue grows, and the heartbeat goes by it.
TEST_F(HttpClient, HangingServerNeverHoldsTheCaller) {
    start();
    set_mode(server, "hang", "push");
    PushSettings s;
    s.url = url("/push/topic");
    long first = http_send(push_request(s, "one", "1", PushKind::threshold));
    ASSERT_TRUE(wait_until([&] { return recorded() == 1; }));
    long second = http_send(push_request(s, "two", "2", PushKind::threshold));
    long third = http_send(push_request(s, "three", "3", PushKind::threshold));
    // The server has not answered: still one request, held.
    EXPECT_EQ(http_queued(HttpChannel::push), 3);
    EXPECT_EQ(state_of(first), HttpVerdict::waiting);
    EXPECT_EQ(state_of(second), HttpVerdict::waiting);
    EXPECT_EQ(recorded(), 1u);
    long ping = http_send(heartbeat_request(url("/ping/x")));
    EXPECT_TRUE(wait_until([&] { return state_of(ping) == HttpVerdict::sent; }));
    EXPECT_EQ(state_of(first), HttpVerdict::waiting);
    set_mode(server, "200", "push");
    EXPECT_TRUE(wait_until([&] { return state_of(third) == HttpVerdict::sent; }));
    EXPECT_EQ(state_of(first), HttpVerdict::sent);
    EXPECT_EQ(http_queued(HttpChannel::push), 0);
}

// The time-out (10 s in the guard, 1 s here), said once with its reason.
TEST_F(HttpClient, TimeOut) {
    options.timeout_seconds = 1;
    start();
    set_mode(server, "hang");
    long a = http_send(heartbeat_request(url("/ping/x")));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == HttpVerdict::failed; }));
    std::string reason = "cannot reach " + where() + ": no answer within 1 s";
    EXPECT_EQ(http_verdict(a).reason, reason);
    long b = http_send(heartbeat_request(url("/ping/x")));
    ASSERT_TRUE(wait_until([&] { return state_of(b) == HttpVerdict::failed; }));
    EXPECT_TRUE(said_has("heartbeat: " + reason));
    EXPECT_EQ(count("heartbeat: "), 1);
}

// Every way the server fails, each said once per change with its reason;
// a push tried again where a retry can mend it, never for a refusal.
TEST_F(HttpClient, FailuresSaidOncePerChange) {
    start();
    struct Case {
        const char *mode;
        bool retried;     // a push
        const char *said; // after "heartbeat: "
    } cases[] = {
        {"404", false, "HOST answered 404"},
        {"500", true, "HOST answered 500"},
        {"429", true, "HOST answered 429"},
        {"403", false, "HOST answered 403"},
        {"close", true, "cannot reach HOST: Server returned nothing (no headers, no data)"},
    };
    PushSettings s;
    s.url = url("/push/topic");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode(server, c.mode);
        std::string line = "heartbeat: " + std::string(c.said);
        line.replace(line.find("HOST"), 4, where());
        for (int i = 0; i < 2; i++) {
            long id = http_send(heartbeat_request(url("/ping/" + std::to_string(i))));
            ASSERT_TRUE(wait_until([&] { return state_of(id) == HttpVerdict::failed; }));
        }
        EXPECT_TRUE(said_has(line));
        EXPECT_EQ(count(line + "\n"), 1);
        size_t before = recorded();
        if (c.retried) {
            // Failed once, waits for its retry 1 s later, then goes. The
            // retry comes no sooner than 1 s after the push was handed
            // over: a server mended before then answers it. A run slower
            // than that (a loaded machine) tells nothing and goes again.
            int tries = 0;
            HttpVerdict::State waited = HttpVerdict::unknown;
            for (int attempt = 1;; attempt++) {
                before = recorded();
                auto since = steady::now();
                long push = http_send(push_request(s, "t", c.mode, PushKind::threshold));
                ASSERT_TRUE(wait_until([&] { return http_verdict(push).tries >= 1; }));
                waited = state_of(push);
                set_mode(server, "200");
                bool fitted = steady::now() < since + seconds(options.retry_first_seconds);
                ASSERT_TRUE(wait_until([&] { return state_of(push) == HttpVerdict::sent; }));
                tries = http_verdict(push).tries;
                if (fitted)
                    break;
                ASSERT_LT(attempt, 5) << "no push was mended within its first wait";
                // Failing again, and a failed ping leaves no connection that
                // the next push could reuse, as before the first attempt.
                set_mode(server, c.mode);
                long id = http_send(heartbeat_request(url("/ping/again")));
                ASSERT_TRUE(wait_until([&] { return state_of(id) == HttpVerdict::failed; }));
            }
            EXPECT_EQ(waited, HttpVerdict::waiting);
            EXPECT_EQ(tries, 2);
            EXPECT_EQ(recorded(), before + 2);
        } else {
            long push = http_send(push_request(s, "t", c.mode, PushKind::threshold));
            ASSERT_TRUE(wait_until([&] { return state_of(push) == HttpVerdict::failed; }));
            EXPECT_EQ(http_verdict(push).tries, 1);
            EXPECT_EQ(http_queued(HttpChannel::push), 0);
            EXPECT_EQ(recorded(), before + 1);
        }
        // Back: said once, and the next failure is said again.
        set_mode(server, "200");
        long ok = http_send(heartbeat_request(url("/ping/ok")));
        ASSERT_TRUE(wait_until([&] { return state_of(ok) == HttpVerdict::sent; }));
    }
    EXPECT_TRUE(said_has("heartbeat: " + where() + " answers"));
    EXPECT_EQ(count("heartbeat: " + where() + " answers\n"), 5);
}

TEST_F(HttpClient, ServerAway) {
    start(false);
    std::string away = "127.0.0.1:" + std::to_string(closed_port());
    long a = http_send(heartbeat_request("http://" + away + "/ping"));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == HttpVerdict::failed; }));
    EXPECT_EQ(http_verdict(a).reason, "cannot reach " + away + ": Connection refused");
    EXPECT_TRUE(said_has("heartbeat: cannot reach " + away + ": Connection refused"));
    // A push waits for the server's return, tried again.
    PushSettings s;
    s.url = "http://" + away + "/topic";
    long p = http_send(push_request(s, "t", "x", PushKind::danger));
    ASSERT_TRUE(wait_until([&] { return http_verdict(p).tries >= 2; }));
    EXPECT_EQ(state_of(p), HttpVerdict::waiting);
    EXPECT_EQ(http_verdict(p).reason, "cannot reach " + away + ": Connection refused");
    EXPECT_EQ(http_queued(HttpChannel::push), 1);
    EXPECT_EQ(count("push: cannot reach " + away + ": Connection refused\n"), 1);
    HttpState state = http_state(HttpChannel::push);
    EXPECT_TRUE(state.on);
    EXPECT_EQ(state.said, "cannot reach " + away + ": Connection refused");
    EXPECT_EQ(state.waiting, 1);
    EXPECT_NE(state.since, 0);
    http_stop();
    EXPECT_FALSE(http_state(HttpChannel::push).on);
}

// Pings while the watcher hangs: one under way, the same ping never queued
// twice, at most heartbeat_queue_max waiting, the oldest dropped.
TEST_F(HttpClient, HeartbeatQueueBound) {
    start();
    set_mode(server, "hang");
    long held = http_send(heartbeat_request(url("/ping/0")));
    ASSERT_TRUE(wait_until([&] { return recorded() == 1; }));
    long a = http_send(heartbeat_request(url("/ping/a")));
    EXPECT_EQ(http_send(heartbeat_request(url("/ping/a"))), a);
    std::vector<long> more;
    for (int i = 1; i <= heartbeat_queue_max; i++)
        more.push_back(http_send(heartbeat_request(url("/ping/" + std::to_string(i)))));
    EXPECT_EQ(http_queued(HttpChannel::heartbeat), 1 + heartbeat_queue_max);
    EXPECT_EQ(http_verdict(a).reason, "dropped: the queue was full");
    EXPECT_EQ(state_of(held), HttpVerdict::waiting);
    set_mode(server, "200");
    ASSERT_TRUE(wait_until([&] { return state_of(more.back()) == HttpVerdict::sent; }));
    std::vector<std::string> paths;
    for (const json &r : requests(server))
        paths.push_back(r["path"]);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/ping/0", "/ping/1", "/ping/2", "/ping/3", "/ping/4"}));
}

// While the push server is away at most push_queue_max messages wait; the
// oldest go first, said once.
TEST_F(HttpClient, PushQueueBound) {
    start();
    set_mode(server, "hang");
    PushSettings s;
    s.url = url("/topic");
    std::vector<long> ids;
    ids.push_back(http_send(push_request(s, "t", "0", PushKind::threshold)));
    ASSERT_TRUE(wait_until([&] { return recorded() == 1; })); // under way, held
    for (int i = 1; i <= push_queue_max + 5; i++)
        ids.push_back(http_send(push_request(s, "t", std::to_string(i), PushKind::threshold)));
    EXPECT_EQ(http_queued(HttpChannel::push), 1 + push_queue_max);
    EXPECT_EQ(state_of(ids[0]), HttpVerdict::waiting); // the one under way stays
    for (int i = 1; i <= 5; i++) {
        EXPECT_EQ(state_of(ids[i]), HttpVerdict::failed);
        EXPECT_EQ(http_verdict(ids[i]).reason, "dropped: the queue was full");
    }
    EXPECT_EQ(state_of(ids[6]), HttpVerdict::waiting);
    std::string line = "push: " + where() + " away, 100 messages wait; dropping the oldest";
    EXPECT_TRUE(said_has(line));
    EXPECT_EQ(count(line), 1);
    set_mode(server, "200");
    EXPECT_TRUE(wait_until([&] { return state_of(ids.back()) == HttpVerdict::sent; }));
    std::vector<json> got = requests(server);
    ASSERT_EQ(got.size(), size_t(1 + push_queue_max));
    EXPECT_EQ(got[1]["body"], "6"); // the oldest waiting went
}

// Nothing in any message but the host: not the user, the password, the
// path, the query, nor the token.
TEST_F(HttpClient, NoSecretInMessages) {
    start();
    PushSettings s;
    s.url = "http://alice:pa55word@" + where() + "/topic-s3cret?auth=qu3ry";
    s.token = "tk_t0ken";
    for (const char *mode : {"404", "500"}) {
        set_mode(server, mode);
        long ping = http_send(heartbeat_request(s.url));
        long push = http_send(push_request(s, "t", "x", PushKind::danger));
        ASSERT_TRUE(wait_until([&] { return state_of(ping) == HttpVerdict::failed; }));
        ASSERT_TRUE(wait_until([&] { return http_verdict(push).tries >= 1; }));
    }
    http_stop();
    std::string away =
        "http://alice:pa55word@127.0.0.1:" + std::to_string(closed_port()) + "/topic-s3cret";
    ASSERT_TRUE(http_start(options));
    long a = http_send(heartbeat_request(away));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == HttpVerdict::failed; }));
    ASSERT_TRUE(
        said_has("heartbeat: cannot reach " + http_url_host(away) + ": Connection refused"));
    std::string all = said();
    EXPECT_NE(all.find("heartbeat: " + where() + " answered 404\n"), std::string::npos) << all;
    EXPECT_NE(all.find("push: " + where() + " answered 500\n"), std::string::npos) << all;
    for (const char *secret : {"alice", "pa55word", "s3cret", "qu3ry", "t0ken", "Bearer"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    // The user and password did go to the server, as basic authorization:
    // the heartbeat's (the push carries its token, and either may come first).
    int basic = 0;
    for (const json &r : requests(server))
        basic += header(r, "Authorization").substr(0, 6) == "Basic ";
    EXPECT_GE(basic, 2) << "a heartbeat per server mode";
}

// Every descriptor the client holds, a connection under way included, is
// close-on-exec.
TEST_F(HttpClient, DescriptorsCloseOnExec) {
    auto descriptors = [] {
        std::set<int> fds;
        for (const std::string &name : list_dir("/proc/self/fd"))
            fds.insert(std::stoi(name));
        return fds;
    };
    std::set<int> before;
    for (int fd : descriptors()) // without the listing's own, closed by now
        if (fcntl(fd, F_GETFD) >= 0)
            before.insert(fd);
    start();
    set_mode(server, "hang");
    long id = http_send(heartbeat_request(url("/ping")));
    ASSERT_TRUE(wait_until([&] { return recorded() == 1; }));
    ASSERT_EQ(state_of(id), HttpVerdict::waiting);
    int ours = 0;
    for (int fd : descriptors()) {
        if (before.count(fd) != 0)
            continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0)
            continue; // the directory listing's own, gone
        ours++;
        char link[256] = "";
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        link[n > 0 ? n : 0] = '\0';
        EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " " << link;
    }
    // The eventfd and the connection at the least.
    EXPECT_GE(ours, 2);
}

// HTTPS against a server whose certificate comes from a CA made here: with
// the CA the request goes; with the system's store it fails, said as TLS.
TEST_F(HttpClient, Tls) {
    std::string cmd =
        "cd " + dir +
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=orvex-test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
        "-keyout srv.key -out srv.csr 2>/dev/null && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile ext -out srv.pem 2>/dev/null";
    if (system(cmd.c_str()) != 0) {
        GTEST_SKIP() << "openssl could not make the CA";
    }
    options.cafile = dir + "/ca.pem";
    start(true, dir + "/srv.pem", dir + "/srv.key");
    long good = http_send(heartbeat_request(url("/ping/tls", "https")));
    ASSERT_TRUE(wait_until([&] { return state_of(good) != HttpVerdict::waiting; }));
    EXPECT_EQ(http_verdict(good).reason, where() + " answered 200");
    EXPECT_EQ(requests(server).at(0)["path"], "/ping/tls");

    http_stop();
    options.cafile.clear(); // the system's store, which does not know this CA
    ASSERT_TRUE(http_start(options));
    long bad = http_send(heartbeat_request(url("/ping/tls", "https")));
    ASSERT_TRUE(wait_until([&] { return state_of(bad) == HttpVerdict::failed; }));
    std::string reason = http_verdict(bad).reason;
    EXPECT_EQ(reason.rfind("TLS with " + where() + ": ", 0), 0u) << reason;
    EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
    EXPECT_TRUE(said_has("heartbeat: " + reason));
    EXPECT_EQ(requests(server).size(), 1u); // nothing sent over a connection not trusted
}
