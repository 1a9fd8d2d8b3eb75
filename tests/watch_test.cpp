// The watch stream's lines made in process: a reading's line, made by hand
// on the hot path, says what the JSON library's object says.
#include "orvex/orvex.h"
#include "orvex/watch.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What a reading's line was when the JSON library made it.
nlohmann::json library_line(double time, const std::string &name, const std::string &value) {
    nlohmann::json j = {{"time", time}, {"kind", "reading"}, {"name", name}, {"value", value}};
    return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The line as watch_reading sends it: one object, one line feed at its end.
nlohmann::json hand_line(const Now &turn, const std::string &name, const std::string &value) {
    std::string line = watch_reading_line(turn, name.c_str(), value.c_str());
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    return nlohmann::json::parse(line, nullptr, false);
}

void expect_same(const Now &turn, const std::string &name, const std::string &value) {
    double time = double(turn.wall) + double(turn.wall_ns) / 1e9;
    nlohmann::json want = library_line(time, name, value);
    nlohmann::json got = hand_line(turn, name, value);
    ASSERT_TRUE(got.is_object()) << name << " " << value;
    ASSERT_TRUE(got["time"].is_number()) << got;
    // To the microsecond, as the stream has always given it.
    EXPECT_NEAR(got["time"].get<double>(), time, 1e-6) << got;
    got["time"] = want["time"];
    EXPECT_EQ(got, want) << "value " << value;
}

TEST(WatchLines, AReadingIsTheSameObjectAsTheLibrarysForEveryKindAndNumber) {
    const float numbers[] = {0.0f,      -0.0f,   21.5f,    -40.125f, 1e-7f,
                             123456.8f, FLT_MAX, -FLT_MAX, FLT_MIN,  INFINITY,
                             -INFINITY, NAN,     -NAN,     599.995f, 1e30f};
    const Now turns[] = {
        {{}, 1766264400, 123456789}, {{}, 1766264400, 0}, {{}, 1766264400, 999999999}, {{}, 0, 0}};
    size_t checked = 0;
    for (const Now &turn : turns)
        for (const Kind &kind : report_kinds())
            for (float v : numbers) {
                char text[64];
                kind_number(kind, v, text, sizeof text);
                expect_same(turn, kind.name, text);
                checked++;
            }
    EXPECT_EQ(checked, 4 * kind_count * (sizeof numbers / sizeof numbers[0]));
}

// No number the rules print is so, but the line stays JSON for any text:
// what the hand cannot write plainly the library escapes.
TEST(WatchLines, TextThatIsNoPlainNumberIsEscapedAsTheLibraryDoes) {
    const Now turn = {{}, 1766264400, 500000000};
    const std::vector<std::string> values = {
        "",     "12\"5", "a\\b", "tab\there",           "\x01", "°C", "\xff\xfe",
        "}\n{", "nan",   "-inf", std::string(300, '9'),
    };
    for (const std::string &v : values)
        expect_same(turn, "co", v);
    expect_same(turn, "na\"me", "1.00");
}

TEST(WatchLines, TheTimeIsTheTurnsToTheMicrosecond) {
    std::string line = watch_reading_line({{}, 1766264400, 123456789}, "co2", "600.00");
    EXPECT_EQ(line, "{\"time\":1766264400.123456,\"kind\":\"reading\",\"name\":\"co2\","
                    "\"value\":\"600.00\"}\n");
}

// One turn of the loop at `ms` past `base`, as far as the stream goes: the
// turn's time, what waits and is due sent, then what poll() says of the
// subscribers' sockets.
void turn_at(std::chrono::steady_clock::time_point base, long ms) {
    watch_turn({base + std::chrono::milliseconds(ms), 1766264400, 0});
    watch_follow(true, false, false);
    struct pollfd slots[watch_max];
    watch_pollfds(slots);
    if (poll(slots, nfds_t(watch_max), 0) > 0)
        watch_serve(slots);
}

// A subscriber on one end of a socket pair, its greeting read.
int subscribe(int pair[2], int sndbuf) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (sndbuf > 0)
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    watch_turn({{}, 1766264400, 0});
    int before = watch_subscribers();
    watch_add(pair[0], [] { return std::string("{}"); });
    EXPECT_EQ(watch_subscribers(), before + 1);
    char hello[128];
    ssize_t n = recv(pair[1], hello, sizeof hello, MSG_DONTWAIT);
    EXPECT_EQ(std::string(hello, size_t(std::max<ssize_t>(n, 0))),
              "{\"time\":1766264400.000000,\"kind\":\"hello\",\"status\":{}}\n");
    return pair[1];
}

// Whatever the reader end holds now.
std::string all_there(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, size_t(n));
    return got;
}

// Ends the subscriber: its reader gone, the next send drops it.
void unsubscribe(int reader, std::chrono::steady_clock::time_point base) {
    if (reader >= 0)
        close(reader);
    watch_reading("co", "1.00");
    turn_at(base, 100000);
    EXPECT_EQ(watch_subscribers(), 0);
}

// Lines go out many at once: when 32 KiB wait, or when the first of them
// has waited 20 ms, never later.
TEST(WatchLines, LinesGoOutByThe32KiBOrAfter20Ms) {
    int pair[2];
    int reader = subscribe(pair, 0);
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(1000)};
    EXPECT_EQ(watch_next_ms(t0), -1) << "nothing waits";
    watch_turn({t0, 1766264400, 0});
    watch_reading("co", "1.00");
    turn_at(t0, 0);
    EXPECT_EQ(all_there(reader), "");
    EXPECT_EQ(watch_next_ms(t0), 20);
    EXPECT_EQ(watch_next_ms(t0 + std::chrono::milliseconds(5)), 15);
    turn_at(t0, 19);
    EXPECT_EQ(all_there(reader), "");
    turn_at(t0, 20);
    EXPECT_EQ(
        all_there(reader),
        "{\"time\":1766264400.000000,\"kind\":\"reading\",\"name\":\"co\",\"value\":\"1.00\"}\n");
    EXPECT_EQ(watch_next_ms(t0 + std::chrono::milliseconds(20)), -1);
    // A burst's turn: 32 KiB go at its end.
    watch_turn({t0 + std::chrono::milliseconds(30), 1766264400, 0});
    size_t bytes = 0;
    int lines = 0;
    while (bytes < watch_batch_bytes) {
        std::string value = std::to_string(lines++) + ".00";
        bytes += watch_reading_line({t0, 1766264400, 0}, "co", value.c_str()).size();
        watch_reading("co", value.c_str());
    }
    turn_at(t0, 30);
    std::string got = all_there(reader);
    EXPECT_EQ(got.size(), bytes);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), lines);
    unsubscribe(reader, t0);
}

// The loop's poll() waits until the lines are due, never less: a time-out
// cut to whole milliseconds wakes it before they are, and each wake-up then
// finds them not due and waits 0 ms, a spin till the batch's end.
TEST(WatchLines, TheWaitForABatchIsRoundedUpSoTheLoopSleepsTillItIsDue) {
    int pair[2];
    int reader = subscribe(pair, 0);
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(2000)};
    watch_turn({t0, 1766264400, 0});
    watch_reading("co", "1.00");
    turn_at(t0, 0);
    using std::chrono::microseconds;
    const struct {
        microseconds at;
        int ms;
    } cases[] = {{microseconds(1), 20},   {microseconds(19001), 1},  {microseconds(19999), 1},
                 {microseconds(500), 20}, {microseconds(10999), 10}, {microseconds(20000), 0},
                 {microseconds(25000), 0}};
    for (const auto &c : cases)
        EXPECT_EQ(watch_next_ms(t0 + c.at), c.ms) << c.at.count() << " us after the line";
    // At each time-out's end the lines are due: the turn then sends them.
    for (long us : {1L, 999L, 7300L, 19999L}) {
        const auto at = t0 + microseconds(us);
        const auto woken = at + std::chrono::milliseconds(watch_next_ms(at));
        EXPECT_GE(woken - t0, std::chrono::milliseconds(watch_batch_ms)) << us << " us";
    }
    turn_at(t0, 20);
    EXPECT_NE(all_there(reader), "");
    unsubscribe(reader, t0);
}

// Lines made in a turn that read all the link had go at that turn's end:
// no burst goes on, and a wait of 20 ms would be a wake-up of its own for
// each reading at the node's pace.
TEST(WatchLines, LinesGoAtOnceWhenTheLinkHasNoMore) {
    int pair[2];
    int reader = subscribe(pair, 0);
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(3000)};
    watch_turn({t0, 1766264400, 0});
    watch_reading("co", "2.00");
    watch_follow(true, false, true);
    EXPECT_EQ(
        all_there(reader),
        "{\"time\":1766264400.000000,\"kind\":\"reading\",\"name\":\"co\",\"value\":\"2.00\"}\n");
    EXPECT_EQ(watch_next_ms(t0), -1) << "nothing waits";
    unsubscribe(reader, t0);
}

// A subscriber whose socket takes a little at a time: what waits goes out
// in pieces while more lines join it, every line once, whole, in order.
TEST(WatchLines, ASocketThatTakesALittleAtATimeGetsEveryLineOnceInOrder) {
    int pair[2];
    int reader = subscribe(pair, 4096);
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(2000)};
    std::string got;
    auto take = [&](size_t most) {
        char buf[1024];
        ssize_t n = recv(reader, buf, std::min(most, sizeof buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, size_t(n));
    };
    const int readings = 2000; // 150 KB: within what the guard holds for one
    long ms = 0;
    for (int i = 0; i < readings; i++) {
        watch_reading("co", (std::to_string(i) + ".00").c_str());
        if (i % 20 == 19) {
            turn_at(t0, ms += 7);
            take(700);
        }
    }
    const std::string last = "\"" + std::to_string(readings - 1) + ".00\"}\n";
    for (int spins = 0; spins < 1000000 && got.find(last) == std::string::npos; spins++) {
        turn_at(t0, ms += 7);
        take(1024);
    }
    std::vector<std::string> values;
    size_t at = 0, nl;
    while ((nl = got.find('\n', at)) != std::string::npos) {
        nlohmann::json j = nlohmann::json::parse(got.substr(at, nl - at), nullptr, false);
        ASSERT_TRUE(j.is_object()) << got.substr(at, nl - at);
        values.push_back(j["value"]);
        at = nl + 1;
    }
    ASSERT_EQ(values.size(), size_t(readings));
    for (int i = 0; i < readings; i++)
        ASSERT_EQ(values[size_t(i)], std::to_string(i) + ".00") << i;
    unsubscribe(reader, t0);
}

// The lines there as JSON objects, in order.
std::vector<nlohmann::json> objects(const std::string &text) {
    std::vector<nlohmann::json> out;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        out.push_back(nlohmann::json::parse(text.substr(at, nl - at), nullptr, false));
        at = nl + 1;
    }
    return out;
}

// A bridge on one end of a socket pair: what came after its first line.
int subscribe_bridge(int pair[2], std::string &after_hello) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    int before = watch_subscribers();
    std::function<std::string()> channels = [] { return std::string("{\"kitchen\":\"\"}"); };
    watch_add(
        pair[0], [] { return std::string("{}"); }, &channels);
    EXPECT_EQ(watch_subscribers(), before + 1);
    std::string got = all_there(pair[1]);
    size_t nl = got.find('\n');
    EXPECT_NE(nl, std::string::npos) << got;
    EXPECT_EQ(objects(got.substr(0, nl + 1)).at(0)["kind"], "hello");
    // Then the channels, as the guard gives them.
    size_t next = got.find('\n', nl + 1);
    EXPECT_NE(next, std::string::npos) << got;
    nlohmann::json line = objects(got.substr(nl + 1, next - nl)).at(0);
    EXPECT_EQ(line["kind"], "channels") << got;
    EXPECT_EQ(line["kitchen"], "") << got;
    after_hello = got.substr(next + 1);
    return pair[1];
}

void say_to_guard(int reader, const std::string &words, std::chrono::steady_clock::time_point base,
                  long ms) {
    ASSERT_EQ(send(reader, words.data(), words.size(), 0), ssize_t(words.size()));
    turn_at(base, ms);
}

// What a bridge has not taken waits in the guard while none is there, and
// the next bridge gets it first, in order, each once; what it acks is let
// go of; a plain watch gets it as it happens and never again.
TEST(WatchBridge, AlertsWaitForABridgeAndComeInOrderOnceUntilAcked) {
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(4000)};
    watch_keep_alerts(true);
    watch_turn({t0, 1766264400, 0});
    watch_alert(Alert::danger, nullptr, "fire", "Kitchen danger");
    watch_alert(Alert::threshold, "co", "alarm", "CO 120");
    watch_alert(Alert::test, nullptr, "test", "a test is never kept");
    watch_notice("mail is refused", "535 no", "threshold");
    EXPECT_EQ(watch_unacked(), 3u);

    int pair[2];
    std::string replayed;
    int bridge = subscribe_bridge(pair, replayed);
    std::vector<nlohmann::json> lines = objects(replayed);
    ASSERT_EQ(lines.size(), 3u) << replayed;
    EXPECT_EQ(lines[0]["kind"], "alert");
    EXPECT_EQ(lines[0]["cause"], "danger");
    EXPECT_EQ(lines[0]["push"], "danger");
    EXPECT_EQ(lines[1]["cause"], "co");
    EXPECT_EQ(lines[1]["push"], "threshold");
    EXPECT_EQ(lines[2]["kind"], "notice");
    EXPECT_EQ(lines[2]["subject"], "mail is refused");
    EXPECT_LT(lines[0]["id"].get<long>(), lines[1]["id"].get<long>());
    EXPECT_LT(lines[1]["id"].get<long>(), lines[2]["id"].get<long>());

    // Acked up to the second: the third is still kept; a second bridge gets it alone.
    say_to_guard(bridge, "ack " + std::to_string(lines[1]["id"].get<long>()) + "\n", t0, 1);
    EXPECT_EQ(watch_unacked(), 1u);
    int pair2[2];
    std::string again;
    int bridge2 = subscribe_bridge(pair2, again);
    std::vector<nlohmann::json> rest = objects(again);
    ASSERT_EQ(rest.size(), 1u) << again;
    EXPECT_EQ(rest[0]["id"], lines[2]["id"]);
    // An ack split over two reads is one ack.
    std::string ack = "ack " + std::to_string(lines[2]["id"].get<long>()) + "\n";
    say_to_guard(bridge2, ack.substr(0, 3), t0, 2);
    EXPECT_EQ(watch_unacked(), 1u);
    say_to_guard(bridge2, ack.substr(3), t0, 3);
    EXPECT_EQ(watch_unacked(), 0u);

    // A live alert reaches both bridges (and is kept until acked); a watch
    // that says "ack" lets go of nothing.
    int plain[2];
    int watcher = subscribe(plain, 0);
    watch_turn({t0 + std::chrono::milliseconds(10), 1766264400, 0});
    watch_alert(Alert::silence, nullptr, "silent", "no reports");
    watch_follow(true, false, true);
    EXPECT_EQ(objects(all_there(watcher)).at(0)["push"], "silence");
    std::vector<nlohmann::json> live = objects(all_there(bridge));
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back()["cause"], "silence");
    say_to_guard(watcher, "ack " + std::to_string(live.back()["id"].get<long>()) + "\n", t0, 20);
    EXPECT_EQ(watch_unacked(), 1u);
    close(watcher);
    close(bridge2);
    close(bridge);
    unsubscribe(-1, t0);
    watch_keep_alerts(false);
}

// A bridge that stays away: the oldest go once watch_unacked_max wait, and
// the next bridge gets the newest watch_unacked_max in order.
TEST(WatchBridge, TheKeptAlertsAreBoundedTheOldestGoFirst) {
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(5000)};
    watch_keep_alerts(true);
    watch_turn({t0, 1766264400, 0});
    const size_t made = watch_unacked_max + 10;
    for (size_t i = 0; i < made; i++)
        watch_alert(Alert::danger, nullptr, "fire", "danger " + std::to_string(i));
    EXPECT_EQ(watch_unacked(), watch_unacked_max);
    int pair[2];
    std::string replayed;
    int bridge = subscribe_bridge(pair, replayed);
    std::vector<nlohmann::json> lines = objects(replayed);
    ASSERT_EQ(lines.size(), watch_unacked_max);
    for (size_t i = 0; i < lines.size(); i++)
        ASSERT_EQ(lines[i]["text"], "danger " + std::to_string(i + 10)) << i;
    close(bridge);
    unsubscribe(-1, t0);
    // Off (no channel configured): nothing is kept at all.
    watch_keep_alerts(false);
    watch_alert(Alert::danger, nullptr, "fire", "unkept");
    EXPECT_EQ(watch_unacked(), 0u);
}

// A bridge's tick: at once when it comes, then at a turn a second or more
// after the last, or at once when what the guard sees changes; the loop's
// wait brings a turn for it within 1.5 s. A plain watch gets none.
TEST(WatchBridge, TheTickSaysWhetherTheGuardSeesAtLeastEverySecond) {
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(6000)};
    int plain[2];
    int watcher = subscribe(plain, 0);
    EXPECT_EQ(watch_next_ms(t0), -1) << "no bridge: no tick, no wait";
    int pair[2];
    std::string after;
    int bridge = subscribe_bridge(pair, after);
    EXPECT_EQ(after, "");
    EXPECT_EQ(watch_next_ms(t0), 0) << "a new bridge's first tick is due";
    auto tick_at = [&](long ms, bool sees) {
        watch_turn({t0 + std::chrono::milliseconds(ms), 1766264400, 0});
        watch_tick(sees);
        return objects(all_there(bridge));
    };
    std::vector<nlohmann::json> got = tick_at(0, true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["kind"], "tick");
    EXPECT_EQ(got[0]["sees"], true);
    EXPECT_EQ(watch_next_ms(t0), watch_tick_late_ms);
    EXPECT_TRUE(tick_at(400, true).empty());
    EXPECT_TRUE(tick_at(999, true).empty());
    got = tick_at(1000, true);
    ASSERT_EQ(got.size(), 1u);
    got = tick_at(1200, false);
    ASSERT_EQ(got.size(), 1u) << "a change goes at once";
    EXPECT_EQ(got[0]["sees"], false);
    EXPECT_EQ(watch_next_ms(t0 + std::chrono::milliseconds(1200)), watch_tick_late_ms);
    EXPECT_EQ(all_there(watcher), "") << "a watch gets no tick";
    close(watcher);
    close(bridge);
    unsubscribe(-1, t0);
    EXPECT_EQ(watch_next_ms(t0), -1);
}

// Only root, the guard's own user or the bridge's group may take the kept
// alerts: a bridge of another user is turned away, and nothing is taken.
TEST(WatchBridge, ABridgeOfAnotherUserIsTurnedAway) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to connect as another user";
    std::string dir = make_temp_dir();
    chmod(dir.c_str(), 0755);
    std::string path = dir + "/orvex.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    chmod(path.c_str(), 0666);
    ASSERT_EQ(listen(listener, 1), 0);
    pid_t child = fork();
    if (child == 0) {
        // nobody, with no group of the bridge's
        gid_t none = 65534;
        if (setgroups(1, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
            _exit(3);
        char c;
        _exit(read(fd, &c, 1) == 0 ? 0 : 4); // closed by the guard
    }
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(conn, 0);
    watch_keep_alerts(true);
    watch_turn({{}, 1766264400, 0});
    watch_alert(Alert::danger, nullptr, "fire", "kept");
    int before = watch_subscribers();
    std::function<std::string()> channels = [] { return std::string("{}"); };
    watch_add(
        conn, [] { return std::string("{}"); }, &channels);
    EXPECT_EQ(watch_subscribers(), before);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(watch_unacked(), 1u) << "nothing taken";
    watch_keep_alerts(false);
    close(listener);
    remove_tree(dir);
}

// A bridge without a channel says "idle": from then on it gets nothing, and
// with no other subscriber no line is made at all.
TEST(WatchBridge, AnIdleBridgeGetsNothingAndCostsNothing) {
    const std::chrono::steady_clock::time_point t0{std::chrono::seconds(7000)};
    int pair[2];
    std::string after;
    int bridge = subscribe_bridge(pair, after);
    int before = watch_subscribers();
    say_to_guard(bridge, "idle\n", t0, 0);
    EXPECT_EQ(watch_subscribers(), before - 1);
    watch_turn({t0 + std::chrono::milliseconds(10), 1766264400, 0});
    watch_tick(true);
    watch_reading("co", "1.00");
    watch_alert(Alert::danger, nullptr, "fire", "danger");
    watch_follow(true, false, true);
    EXPECT_EQ(all_there(bridge), "");
    EXPECT_EQ(watch_next_ms(t0), -1) << "no tick due for an idle bridge";
    close(bridge);
    turn_at(t0, 100);
}

} // namespace

namespace {

// Whether the guard takes the client that connects to `path` as a
// process of `uid` for one that may bridge and hush.
bool peer_may_bridge(const std::string &path, uid_t uid) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(listener, 1) != 0)
        return true; // the caller's expectation of false fails loudly
    int ready[2];
    if (pipe(ready) != 0)
        return true;
    pid_t child = fork();
    if (child == 0) {
        // The client says nothing of who it is: its credentials do.
        gid_t none[1] = {uid};
        if (uid != 0 && (setgroups(1, none) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(2);
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(c, (struct sockaddr *)&a, sizeof a) != 0)
            _exit(3);
        char b;
        close(ready[1]);
        ssize_t ignored = read(ready[0], &b, 1); // hold the connection till told
        (void)ignored;
        _exit(0);
    }
    close(ready[0]);
    int fd = accept(listener, nullptr, nullptr);
    bool may = fd >= 0 && watch_may_bridge(fd);
    close(ready[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (fd >= 0)
        close(fd);
    close(listener);
    return may && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The bridge's word and the hush are taken from root, the guard's own user
// and the group orvex-bridge only: another user on the socket (orvex-web's,
// of the socket's group) is told apart by its credentials.
TEST(WatchPeers, OnlyRootTheGuardsUserOrTheBridgesGroupMayBridge) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    std::string dir = make_temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_TRUE(peer_may_bridge(dir + "/orvex.sock", 0));
    EXPECT_FALSE(peer_may_bridge(dir + "/orvex.sock", 65534));
    remove_tree(dir);
}
