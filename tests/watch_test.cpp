// The watch stream's lines made in process: a reading's line, made by hand
// on the hot path, says what the JSON library's object says.
#include "orvex/orvex.h"
#include "orvex/watch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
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

// A subscriber whose socket takes a little at a time: what waits goes out
// in pieces while more lines join it, every line once, whole, in order.
TEST(WatchLines, ASocketThatTakesALittleAtATimeGetsEveryLineOnceInOrder) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    watch_turn({{}, 1766264400, 0});
    watch_add(pair[0], [] { return std::string("{}"); });
    ASSERT_EQ(watch_subscribers(), 1);
    std::string got;
    auto take = [&](size_t most) {
        char buf[1024];
        ssize_t n = recv(pair[1], buf, std::min(most, sizeof buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, size_t(n));
        return n > 0;
    };
    const int readings = 2000; // 150 KB: within what the guard holds for one
    for (int i = 0; i < readings; i++) {
        watch_reading("co", (std::to_string(i) + ".00").c_str());
        if (i % 20 == 19) {
            watch_follow(true, false); // the turn's end: what waits is sent
            take(700);
        }
    }
    const std::string last = "\"" + std::to_string(readings - 1) + ".00\"}\n";
    for (int spins = 0; spins < 1000000 && got.find(last) == std::string::npos; spins++) {
        watch_follow(true, false);
        take(1024);
    }
    close(pair[1]);
    std::vector<std::string> values;
    size_t at = got.find('\n') + 1, nl; // after the greeting
    EXPECT_EQ(got.rfind("{\"time\":1766264400.000000,\"kind\":\"hello\",\"status\":{}}\n", 0), 0u);
    while ((nl = got.find('\n', at)) != std::string::npos) {
        nlohmann::json j = nlohmann::json::parse(got.substr(at, nl - at), nullptr, false);
        ASSERT_TRUE(j.is_object()) << got.substr(at, nl - at);
        values.push_back(j["value"]);
        at = nl + 1;
    }
    ASSERT_EQ(values.size(), size_t(readings));
    for (int i = 0; i < readings; i++)
        ASSERT_EQ(values[size_t(i)], std::to_string(i) + ".00") << i;
    // The reader gone, the next send drops it.
    watch_reading("co", "1.00");
    watch_follow(true, false);
    EXPECT_EQ(watch_subscribers(), 0);
}

} // namespace
