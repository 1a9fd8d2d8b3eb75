// event: one line of the guard's watch stream, and what it tells of the kitchen now.
#include "web/web.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Turns one JSON line into an Event and folds Events into Now, the running picture of the kitchen.
// parse_event tries a quick reader for one fixed layout first and falls back to the JSON library,
// so both ways must fill an Event alike. now_take then applies the event by its kind; order
// matters, since a reading is compared with the threshold that an earlier hello left in Now. The
// table ties these together: its name matches a reading's name or an alert's cause, and its
// threshold key, null where there is none, finds the limit.
const Quantity web_quantities[4] = {
    {"temperature", "Room temperature", "°C", "orvex_room_temperature_celsius", "temperature"},
    {"co", "CO", "ppm", "orvex_co_ppm", "co"},
    {"co2", "CO2", "ppm", "orvex_co2_ppm", "co2"},
    {"onboard_temperature", "Node's own temperature", "°C", "orvex_onboard_temperature_celsius",
     nullptr},
};

namespace {

// A missing key and a value that is not a string both give empty text, so callers need no check of
// their own.
std::string text_of(const nlohmann::json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whether `p` starts with `word`; moves past it if so.
bool take(const char *&p, const char *end, const char *word, size_t n) {
    // The length is compared first, so memcmp does not read past the end of a short line.
    if (size_t(end - p) < n || memcmp(p, word, n) != 0)
        return false;
    p += n;
    return true;
}

// A JSON number at `p` (its grammar, no more: no "inf", no hex, no "+").
bool take_number(const char *&p, const char *end, double &v) {
    // Only q moves during the scan and p follows on success, so a failed call leaves the caller's
    // place as it was. For "-0.5e3," q passes the minus, the zero, ".5" and "e3", stops at the
    // comma, and v becomes -500.
    const char *q = p;
    auto digits = [&] {
        const char *from = q;
        while (q < end && *q >= '0' && *q <= '9')
            q++;
        return q > from;
    };
    if (q < end && *q == '-')
        q++;
    // A leading zero stands alone in JSON: of "012" only the "0" is taken, and the fixed text
    // expected next then fails to match.
    if (q < end && *q == '0')
        q++;
    else if (!digits())
        return false;
    if (q < end && *q == '.' && (++q, !digits()))
        return false;
    if (q < end && (*q == 'e' || *q == 'E')) {
        q++;
        if (q < end && (*q == '+' || *q == '-'))
            q++;
        if (!digits())
            return false;
    }
    std::from_chars_result r = std::from_chars(p, q, v);
    // The conversion must end just where the scan did; a number too large for a double reports an
    // error here and the line goes to the library.
    if (r.ec != std::errc() || r.ptr != q)
        return false;
    p = q;
    return true;
}

// A JSON string's text up to its closing quote when it needs no unescaping:
// printable ASCII without a backslash (anything else the library reads).
bool take_plain(const char *&p, const char *end, std::string &out) {
    const char *q = p;
    while (q < end && *q != '"') {
        unsigned char c = (unsigned char)*q;
        // The cast keeps bytes above 0x7f from comparing as negative; such text is left to the
        // library.
        if (c < 0x20 || c >= 0x7f || c == '\\')
            return false;
        q++;
    }
    if (q == end)
        return false;
    out.assign(p, q);
    p = q + 1;
    return true;
}

// The guard's reading line exactly as it writes it (orvex/watch.cpp), read
// without the JSON library: a line per reading in a burst. Any other line,
// or this one with other spacing or escapes, is the library's to read.
bool parse_reading(const std::string &line, Event &e) {
    // Arrays rather than pointers, so that sizeof gives each length; the - 1 drops the closing
    // zero byte.
    static const char head[] = "{\"time\":", kind[] = ",\"kind\":\"reading\",\"name\":\"",
                      middle[] = ",\"value\":\"";
    const char *p = line.data(), *end = p + line.size();
    double time;
    std::string name, value;
    // The pieces must follow in this order with nothing after the brace.
    // {"time":5,"kind":"reading","name":"co","value":"12"} gives time 5, name co and value 12.
    // Until all of it has matched, e is not touched.
    if (!take(p, end, head, sizeof head - 1) || !take_number(p, end, time) ||
        !take(p, end, kind, sizeof kind - 1) || !take_plain(p, end, name) ||
        !take(p, end, middle, sizeof middle - 1) || !take_plain(p, end, value) ||
        !take(p, end, "}", 1) || p != end || !std::isfinite(time))
        return false;
    e = Event();
    e.time = time;
    e.kind = "reading";
    e.name = std::move(name);
    e.value = std::move(value);
    return true;
}

} // namespace

bool parse_event(std::string line, Event &e) {
    if (parse_reading(line, e)) {
        e.line = std::move(line);
        return true;
    }
    // The false turns exceptions off: a broken line gives a discarded value, which is not an
    // object and so is refused below.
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
    // Moved only after parsing; j holds its own copies, so the fields read below do not depend on
    // the line.
    e.line = std::move(line);
    if (e.kind == "reading") {
        e.name = text_of(j, "name");
        e.value = text_of(j, "value");
    } else if (e.kind == "mail") {
        e.value = text_of(j, "result");
    } else if (e.kind == "delivery") {
        e.value = text_of(j, "state");
    } else if (e.kind == "link" || e.kind == "hush") {
        e.value = text_of(j, "state");
        auto u = j.find("until");
        if (u != j.end() && u->is_number())
            e.until = u->get<double>();
    } else if (e.kind == "alert") {
        e.name = text_of(j, "cause");
        // Joined by a newline because an Event has one text field; now_take splits it again at the
        // first newline.
        e.text = text_of(j, "subject") + "\n" + text_of(j, "text");
    }
    return std::isfinite(e.time);
}

bool reading_number(const Event &e, double &v) {
    // Without this check empty text would pass as a number: strtod stops at once and finds the
    // closing zero it is tested for below.
    if (e.value.empty())
        return false;
    char *end = nullptr;
    v = strtod(e.value.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(v);
}

// Quantities are looked up first, so an alert caused by "co" is labelled as its readings are. An
// unknown cause gives empty text.
std::string alert_label(const std::string &cause) {
    for (const Quantity &q : web_quantities)
        if (cause == q.name)
            return q.label;
    static const struct {
        const char *cause, *label;
    } labels[] = {{"danger", "Danger (gas)"}, {"silence", "Silence"}, {"restored", "Link back"},
                  {"all_clear", "All clear"}, {"test", "Test"},       {"threshold", "Threshold"}};
    for (const auto &l : labels)
        if (cause == l.cause)
            return l.label;
    return "";
}

namespace {

// Whether reading `e` is at or above its quantity's threshold: 1, 0, or -1
// when that is not known (no threshold, no number).
int over_threshold(const Now &now, const Event &e) {
    double v;
    if (!reading_number(e, v))
        return -1;
    for (const Quantity &q : web_quantities) {
        if (e.name != q.name || q.threshold_key == nullptr)
            continue;
        auto t = now.threshold.find(q.threshold_key);
        if (t == now.threshold.end())
            return -1;
        char *end = nullptr;
        double limit = strtod(t->second.c_str(), &end);
        // Nothing was read as a number, so the limit is unknown, not zero.
        if (end == t->second.c_str())
            return -1;
        return v >= limit ? 1 : 0;
    }
    return -1;
}

long long count_of(const nlohmann::json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// The mails' fate, from the hello's status ("mail") or a delivery event.
void take_mail(Now::Mail &m, const nlohmann::json &j) {
    if (!j.is_object())
        return;
    m.known = true;
    auto c = j.find("confirmed");
    m.confirmed = c != j.end() && c->is_boolean() && c->get<bool>();
    std::string state = text_of(j, "state");
    // Any other state, a missing one included, becomes "clear", so readers of Now meet three
    // values at most once a report has been taken.
    m.state = state == "held" || state == "waiting" ? state : "clear";
    m.delivered = count_of(j, "delivered");
    m.waiting = count_of(j, "waiting");
    m.refused = count_of(j, "refused");
    m.answer = text_of(j, "answer");
    m.said = text_of(j, "said");
}

} // namespace

// Applies one event to Now, changing only what its kind speaks of. Starting times are set on a
// change of state and not on each repeat, so they keep telling when the state began.
void now_take(Now &now, const Event &e) {
    now.last_event = e.time;
    if (e.kind == "hello") {
        now.heard = true;
        nlohmann::json j = nlohmann::json::parse(e.line, nullptr, false);
        // A missing status becomes null here and ends the hello at the next check, with heard
        // already set.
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
        if (st.contains("link") && st["link"].is_object()) {
            bool up = text_of(st["link"], "state") != "lost";
            // A loss already known keeps its first time, so a second hello during the same loss
            // does not restart it; zero means no time was noted yet.
            if (!up && (now.link_up || now.link_since == 0))
                now.link_since = e.time;
            now.link_up = up;
        }
        if (st.contains("node") && st["node"].is_object() && st["node"]["silent"].is_boolean()) {
            bool silent = st["node"]["silent"].get<bool>();
            if (silent && (!now.node_silent || now.silent_since == 0))
                now.silent_since = e.time;
            now.node_silent = silent;
        }
        // Fills only the gaps: a value already held is kept over the hello's. No time or report is
        // counted for these.
        if (st.contains("readings") && st["readings"].is_object())
            for (auto &[k, v] : st["readings"].items())
                if (v.is_object() && now.value.count(k) == 0)
                    // "text" is the reading as the log shows it; an older
                    // guard gave only that, as "value".
                    now.value[k] = v.contains("text") ? text_of(v, "text") : text_of(v, "value");
        if (st.contains("hush") && st["hush"].is_object() && st["hush"]["on"].is_boolean())
            now.hush = st["hush"]["on"].get<bool>();
        if (st.contains("mail"))
            take_mail(now.mail, st["mail"]);
    } else if (e.kind == "reading") {
        now.value[e.name] = e.value;
        now.at[e.name] = e.time;
        now.reports[e.name]++;
        int over = over_threshold(now, e);
        // The first reading at or over the limit sets the time and later ones leave it. With a
        // limit of 50, readings 49, 50, 60 keep the time of the 50. An unknown result (-1) changes
        // nothing.
        if (over == 1 && now.over_since.count(e.name) == 0)
            now.over_since[e.name] = e.time;
        else if (over == 0)
            now.over_since.erase(e.name);
    } else if (e.kind == "danger") {
        // A danger report within danger_seconds of the one before belongs to the same danger; a
        // longer pause starts a new one. The test must come before last_danger is overwritten.
        if (now.last_danger == 0 || e.time - now.last_danger > danger_seconds)
            now.danger_since = e.time;
        now.last_danger = e.time;
        now.reports["danger"]++;
    } else if (e.kind == "alert") {
        now.alerts++;
        now.last_alert = e.time;
        size_t nl = e.text.find('\n');
        now.last_alert_subject = e.text.substr(0, nl);
        now.last_alert_text = nl == std::string::npos ? "" : e.text.substr(nl + 1);
        now.last_alert_cause = e.name;
    } else if (e.kind == "mail") {
        if (e.value == "sent")
            now.mails_sent++;
        else
            now.mails_failed++;
    } else if (e.kind == "delivery") {
        take_mail(now.mail, nlohmann::json::parse(e.line, nullptr, false));
    } else if (e.kind == "link") {
        if (e.value == "lost") {
            // Only the step from up to lost counts, so a repeated "lost" adds no loss and keeps
            // the time.
            if (now.link_up) {
                now.link_losses++;
                now.link_since = e.time;
            }
            now.link_up = false;
        } else if (e.value == "up") {
            now.link_up = true;
        } else if (e.value == "silent") {
            if (!now.node_silent)
                now.silent_since = e.time;
            now.node_silent = true;
        } else if (e.value == "back") {
            now.node_silent = false;
        }
    } else if (e.kind == "hush") {
        now.hush = e.value == "on";
        now.hush_until = now.hush ? e.until : 0;
    }
}
