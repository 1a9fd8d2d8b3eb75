// event: one line of the guard's watch stream, and what it tells of the kitchen now.
#include "web/web.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

const Quantity web_quantities[4] = {
    {"temperature", "Room temperature", "°C", "orvex_room_temperature_celsius", "temperature"},
    {"co", "CO", "ppm", "orvex_co_ppm", "co"},
    {"co2", "CO2", "ppm", "orvex_co2_ppm", "co2"},
    {"onboard_temperature", "Node's own temperature", "°C", "orvex_onboard_temperature_celsius",
     nullptr},
};

namespace {

std::string text_of(const nlohmann::json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

} // namespace

bool parse_event(const std::string &line, Event &e) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object())
        return false;
    auto t = j.find("time");
    auto k = j.find("kind");
    if (t == j.end() || !t->is_number() || k == j.end() || !k->is_string())
        return false;
    e = Event();
    e.time = t->get<double>();
    e.kind = k->get<std::string>();
    e.line = line;
    if (e.kind == "reading") {
        e.name = text_of(j, "name");
        e.value = text_of(j, "value");
    } else if (e.kind == "mail") {
        e.value = text_of(j, "result");
    } else if (e.kind == "link" || e.kind == "hush") {
        e.value = text_of(j, "state");
        auto u = j.find("until");
        if (u != j.end() && u->is_number())
            e.until = u->get<double>();
    } else if (e.kind == "alert") {
        e.text = text_of(j, "subject") + "\n" + text_of(j, "text");
    }
    return std::isfinite(e.time);
}

bool reading_number(const Event &e, double &v) {
    if (e.value.empty())
        return false;
    char *end = nullptr;
    v = strtod(e.value.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(v);
}

void now_take(Now &now, const Event &e) {
    now.last_event = e.time;
    if (e.kind == "hello") {
        nlohmann::json j = nlohmann::json::parse(e.line, nullptr, false);
        const nlohmann::json &st = j.is_object() ? j["status"] : j;
        if (!st.is_object())
            return;
        if (st.contains("thresholds") && st["thresholds"].is_object())
            for (auto &[k, v] : st["thresholds"].items()) {
                // The guard gives the integer its rules compare; an older one a text.
                if (v.is_number_integer())
                    now.threshold[k] = std::to_string(v.get<long long>());
                else if (v.is_string())
                    now.threshold[k] = v.get<std::string>();
            }
        if (st.contains("kitchen") && st["kitchen"].is_string())
            now.kitchen = st["kitchen"].get<std::string>();
        if (st.contains("link") && st["link"].is_object())
            now.link_up = text_of(st["link"], "state") != "lost";
        if (st.contains("node") && st["node"].is_object() && st["node"]["silent"].is_boolean())
            now.node_silent = st["node"]["silent"].get<bool>();
        if (st.contains("readings") && st["readings"].is_object())
            for (auto &[k, v] : st["readings"].items())
                if (v.is_object() && now.value.count(k) == 0)
                    // "text" is the reading as the log shows it; an older
                    // guard gave only that, as "value".
                    now.value[k] = v.contains("text") ? text_of(v, "text") : text_of(v, "value");
        if (st.contains("hush") && st["hush"].is_object() && st["hush"]["on"].is_boolean())
            now.hush = st["hush"]["on"].get<bool>();
    } else if (e.kind == "reading") {
        now.value[e.name] = e.value;
        now.at[e.name] = e.time;
        now.reports[e.name]++;
    } else if (e.kind == "danger") {
        now.last_danger = e.time;
        now.reports["danger"]++;
    } else if (e.kind == "alert") {
        now.alerts++;
        now.last_alert = e.time;
        now.last_alert_subject = e.text.substr(0, e.text.find('\n'));
    } else if (e.kind == "mail") {
        if (e.value == "sent")
            now.mails_sent++;
        else
            now.mails_failed++;
    } else if (e.kind == "link") {
        if (e.value == "lost") {
            if (now.link_up)
                now.link_losses++;
            now.link_up = false;
        } else if (e.value == "up") {
            now.link_up = true;
        } else if (e.value == "silent") {
            now.node_silent = true;
        } else if (e.value == "back") {
            now.node_silent = false;
        }
    } else if (e.kind == "hush") {
        now.hush = e.value == "on";
        now.hush_until = now.hush ? e.until : 0;
    }
}
