// channels: the bridge's configuration as the guard gives it.
#include "bridge/bridge.h"

#include <cstring>

// Takes the options left to right and stops at the first it cannot use, so an earlier --socket may
// already be in `o` when an error is returned; of two --socket options the later wins.
std::string bridge_parse_args(int argc, char **argv, BridgeOptions &o) {
    o.argv = argv;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return "usage";
        // A --socket that comes last or is followed by an empty argument fails this test and is
        // reported below as incomplete; the ++i steps over the path.
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc && argv[i + 1][0] != '\0')
            o.socket = argv[++i];
        else
            return std::string("unknown or incomplete option ") + argv[i];
    }
    return "";
}

namespace {

// A missing key and a value of another type both give "", so callers can test only for emptiness.
std::string text(const nlohmann::json &j, const char *key) {
    auto v = j.find(key);
    return v != j.end() && v->is_string() ? v->get<std::string>() : "";
}

// A value such as 2.5 or "60" is no integer and gives the fallback.
int number(const nlohmann::json &j, const char *key, int fallback) {
    auto v = j.find(key);
    return v != j.end() && v->is_number_integer() ? v->get<int>() : fallback;
}

bool yes(const nlohmann::json &j, const char *key) {
    auto v = j.find(key);
    return v != j.end() && v->is_boolean() && v->get<bool>();
}

} // namespace

std::string bridge_channels(const nlohmann::json &j, BridgeChannels &c) {
    c = BridgeChannels();
    if (!j.is_object())
        return "the guard's channels line is no object";
    c.kitchen = text(j, "kitchen");
    // take_channels compares this text with the running one and execs on any difference, so the
    // line's own time and kind must go first: the same channels sent again later would otherwise
    // restart the bridge. The dump sorts its keys, so their order does not matter.
    nlohmann::json mine = j;
    mine.erase("time");
    mine.erase("kind");
    c.text = mine.dump();
    auto m = j.find("mqtt");
    if (m != j.end() && m->is_object()) {
        MqttSettings &s = c.mqtt;
        s.host = text(*m, "host");
        // `c` was reset above, so the fallback is the struct's default, not an earlier line's
        // port.
        s.port = number(*m, "port", s.port);
        s.topic = text(*m, "topic");
        s.topic_given = yes(*m, "topic_given");
        s.discovery = text(*m, "discovery");
        s.username = text(*m, "username");
        s.password = text(*m, "password");
        s.cafile = text(*m, "cafile");
        s.silence_seconds = number(*m, "silence_seconds", s.silence_seconds);
        s.host_name = text(*m, "host_name");
        s.kitchen = text(*m, "kitchen");
        s.hush_button = yes(*m, "hush_button");
        // No "mqtt" object means no MQTT, but one without a host or topic is an error, which ends
        // the bridge with status 1.
        if (s.host.empty() || s.topic.empty())
            return "the guard's MQTT channel has no host or topic";
    }
    auto h = j.find("heartbeat");
    if (h != j.end() && h->is_object()) {
        c.heartbeat.url = text(*h, "url");
        c.heartbeat.seconds = number(*h, "seconds", c.heartbeat.seconds);
        if (c.heartbeat.seconds < 1)
            return "the guard's heartbeat has no period";
    }
    auto p = j.find("push");
    if (p != j.end() && p->is_object()) {
        c.push.url = text(*p, "url");
        c.push.token = text(*p, "token");
    }
    return "";
}

bool bridge_any(const BridgeChannels &c) {
    return !c.mqtt.host.empty() || !c.heartbeat.url.empty() || !c.push.url.empty();
}

PushKind bridge_push_kind(const std::string &word) {
    static const struct {
        const char *word;
        PushKind kind;
    } kinds[] = {{"danger", PushKind::danger},   {"threshold", PushKind::threshold},
                 {"silence", PushKind::silence}, {"all_clear", PushKind::all_clear},
                 {"back", PushKind::back},       {"test", PushKind::test}};
    for (const auto &k : kinds)
        if (word == k.word)
            return k.kind;
    // A word of a newer guard: said as a warning is, never dropped.
    return PushKind::threshold;
}
