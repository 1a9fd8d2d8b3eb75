// api: the history as JSON, for scripts.
#include "web/web.h"

#include <nlohmann/json.hpp>

// Builds one JSON object from the stored minutes, events and gaps of the range. Each event goes
// out as the object its stored line holds, not rebuilt from fields.
std::string history_json(Store &s, double from, double to) {
    nlohmann::json j;
    j["from"] = from;
    j["to"] = to;
    nlohmann::json minutes = nlohmann::json::array();
    for (const Minute &m : store_minutes(s, from, to))
        minutes.push_back({{"time", double(m.minute) * 60},
                           {"name", m.name},
                           {"low", m.low},
                           {"mean", m.mean},
                           {"high", m.high}});
    j["minutes"] = minutes;
    nlohmann::json events = nlohmann::json::array();
    // The raw readings only for a short range: a day of them is large.
    for (const Event &e : store_events(s, from, to, to - from <= 3600)) {
        // Parsing without exceptions: a line that is not JSON yields a discarded value, which is
        // no object and is skipped.
        nlohmann::json one = nlohmann::json::parse(e.line, nullptr, false);
        if (one.is_object() && e.kind != "hello")
            events.push_back(one);
    }
    j["events"] = events;
    nlohmann::json gaps = nlohmann::json::array();
    for (const Span &g : store_gaps(s, from, to))
        gaps.push_back({g.from, g.to});
    j["gaps"] = gaps;
    // Bytes that are not UTF-8 become replacement characters here; the default handler would
    // throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
