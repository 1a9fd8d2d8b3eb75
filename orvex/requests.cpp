// requests: orvexctl's test and hush requests, answered as one JSON object.
#include "orvex/requests.h"
#include "orvex/link.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <unistd.h>

// Reads one request line from a client's socket, acts on it and words the JSON reply.
// request_read() collects bytes until a line is complete, and request_handle() then sorts it into
// a status question, a hush or a test. Hushes and refusals are answered in full at once; an
// accepted test only starts the channels, and its verdicts are worded later by
// request_test_progress() and request_test_answer(). The Requests record carries the hush and the
// time of the last test from one call to the next.
const char test_subject[] = "厨房报警测试";

namespace {

using json = nlohmann::json;

// What a guard says may hold any byte: never let one break the answer.
std::string dumped(const json &j) {
    // The replace handler puts U+FFFD where the bytes are not valid UTF-8; the default handler
    // would throw. Indent -1 keeps the object on one line, so the line feed marks its end.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string answer(const std::string &request, bool ok, const std::string &said,
                   const json &extra = json::object()) {
    json j = {{"request", request}, {"ok", ok}, {"said", said}};
    // A key in `extra` that is already set above would overwrite it.
    j.update(extra);
    return dumped(j);
}

std::string without_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

json until(const Hush &h, time_t now) {
    return hush_on(h, now) ? json(local_time(h.until, "%Y-%m-%dT%H:%M:%S%z")) : json(nullptr);
}

RequestReply answered(const std::string &text) {
    RequestReply r;
    r.kind = REQUEST_ANSWERED;
    r.answer = text;
    return r;
}

RequestReply hush(const std::string &arg, Requests &r, time_t now) {
    RequestReply reply;
    reply.kind = REQUEST_ANSWERED;
    if (arg == "off") {
        // The ended hush travels in reply.end, since the first-alert flags are out of reach here.
        // The log keeps the line feed that `said` loses.
        reply.end = hush_off(r.hush, now);
        reply.log = reply.end.line;
        std::string said = reply.end.ended ? without_newline(reply.end.line) : "hush: none was on";
        reply.answer = answer("hush off", true, said, {{"until", nullptr}});
        return reply;
    }
    int minutes = 0;
    if (!arg.empty()) {
        // At most four digits keeps std::stoi from throwing on overflow. "12a", "12345" and "0"
        // all end as 0 and are refused, while "9999" goes on to hush_start, whose status decides.
        bool digits = arg.size() <= 4 && arg.find_first_not_of("0123456789") == std::string::npos;
        minutes = digits ? std::stoi(arg) : 0;
        if (minutes == 0) {
            reply.answer = answer("hush", false,
                                  "hush: refused: \"" + arg +
                                      "\" is no number of minutes (1 to HUSH_MAX_MINUTES, " +
                                      std::to_string(r.hush_settings.max_minutes) + ")",
                                  {{"until", until(r.hush, now)}});
            return reply;
        }
    }
    std::string line;
    int status = hush_start(r.hush, r.hush_settings, minutes, now, line);
    if (status == 0)
        reply.log = line;
    reply.answer =
        answer("hush", status == 0, without_newline(line), {{"until", until(r.hush, now)}});
    return reply;
}

} // namespace

RequestReply request_handle(const std::string &bytes, Requests &r, time_t now, bool may_hush) {
    std::string line = without_newline(bytes);
    // A bare line feed counts as no request too: the default reply is REQUEST_STATUS.
    if (line.empty())
        return RequestReply();
    if (line.size() >= request_line_max)
        return answered(answer("", false, "the request is longer than any request"));
    int wait = request_test_wait_seconds;
    if (line.compare(0, 5, "test ") == 0) {
        std::string arg = line.substr(5);
        bool digits = !arg.empty() && arg.size() <= 4 &&
                      arg.find_first_not_of("0123456789") == std::string::npos;
        // "test " with nothing after it gives 0 and is refused, unlike "hush ", which acts as a
        // plain "hush". A refusal here leaves last_test alone, so a corrected request may follow
        // at once.
        wait = digits ? std::stoi(arg) : 0;
        if (wait < 1 || wait > request_test_wait_max)
            return answered(answer("test", false,
                                   "refused: \"" + arg +
                                       "\" is no number of seconds to wait (1 to " +
                                       std::to_string(request_test_wait_max) + ")",
                                   {{"channels", json::array()}}));
        line = "test";
    }
    // Both forms meet here and share one limit: with last_test 100, a request at 109 is refused as
    // 9 s ago, and one at 110 goes out.
    if (line == "test") {
        // A clock set back must not refuse tests for as long as it went back.
        if (r.last_test != 0 && now >= r.last_test && now - r.last_test < request_test_seconds)
            return answered(answer(
                "test", false,
                "refused: the last test went out " + std::to_string(long(now - r.last_test)) +
                    " s ago; one per " + std::to_string(request_test_seconds) + " s at most",
                {{"channels", json::array()}}));
        r.last_test = now;
        RequestReply reply;
        reply.kind = REQUEST_TEST;
        reply.test_wait_seconds = wait;
        // Calling an empty std::function would throw, hence the check.
        if (r.start_test)
            r.start_test(test_subject, test_text(r.kitchen, r.host, now));
        return reply;
    }
    // orvex-web shares the socket's group to watch: a page facing the LAN
    // must never be a way to silence the kitchen.
    if (!may_hush && (line == "hush" || line.compare(0, 5, "hush ") == 0))
        return answered(answer(line == "hush off" ? "hush off" : "hush", false,
                               "hush refused: only root, the guard's own user and the group "
                               "orvex-bridge may hush the guard"));
    if (line == "hush")
        return hush("", r, now);
    if (line.compare(0, 5, "hush ") == 0)
        return hush(line.substr(5), r, now);
    return answered(answer(line, false, "unknown request"));
}

std::string request_test_answer(const std::vector<TestChannel> &channels) {
    json list = json::array();
    // Without any channel the test counts as failed, not as passed by default.
    bool all = !channels.empty();
    for (const TestChannel &c : channels) {
        list.push_back({{"channel", c.channel}, {"ok", c.ok}, {"said", c.said}});
        all = all && c.ok;
    }
    return answer("test", all, all ? "every channel took the test" : "a channel did not take it",
                  {{"channels", list}});
}

std::string request_test_progress(const TestChannel &c) {
    return dumped({{"request", "test"}, {"progress", {{"channel", c.channel}, {"said", c.said}}}});
}

std::string test_text(const std::string &kitchen, const std::string &host, time_t now) {
    return "This is a test of the kitchen alarm" +
           (kitchen.empty() ? std::string() : " of " + kitchen) + " on " + host + ", sent at " +
           local_time(now, "%Y-%m-%d %H:%M:%S %z") +
           " on request (orvexctl test). If it reached you, so will an alert.";
}

RequestRead request_read(RequestConn &c) {
    char buf[request_line_max];
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        // The client ended its side: what came so far is the request, even without a line feed or
        // with no bytes at all.
        if (n == 0)
            return REQUEST_LINE;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? REQUEST_MORE : REQUEST_FAILED;
        }
        c.bytes.append(buf, size_t(n));
        size_t end = c.bytes.find('\n');
        // The line feed may be at index 63 at the latest, making 64 bytes with it. Whatever
        // follows it is dropped.
        if (end != std::string::npos && end < request_line_max) {
            c.bytes.resize(end + 1);
            return REQUEST_LINE;
        }
        // Also reached when a line feed came too late, so `bytes` stays bounded however much a
        // client sends.
        if (c.bytes.size() >= request_line_max)
            return REQUEST_FAILED;
    }
}
