// api: the history as JSON, for scripts, made a part at a time.
#include "web/web.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace {

// A part of the body is about this large: what one client holds at a time,
// however long the range it asked for.
const size_t part_bytes = 48 * 1024;

std::string dump(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A number as JSON writes it, the shortest text that reads back the same.
void number(std::string &out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A minute's object, written by hand: a year of them is two million.
void minute_item(std::string &out, const Minute &m) {
    out += "{\"high\":";
    number(out, m.high);
    out += ",\"low\":";
    number(out, m.low);
    out += ",\"mean\":";
    number(out, m.mean);
    out += ",\"name\":";
    bool plain = true;
    for (char c : m.name)
        plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    out += plain ? "\"" + m.name + "\"" : dump(m.name);
    out += ",\"time\":";
    number(out, double(m.minute) * 60);
    out += '}';
}

} // namespace

HistoryStream history_stream(double from, double to) {
    HistoryStream h;
    h.from = from;
    h.to = to;
    h.gaps = gap_walk(from, to);
    return h;
}

bool history_more(Store &s, HistoryStream &h, std::string &out) {
    size_t start = out.size();
    auto item = [&](const std::string &text) {
        if (!h.first)
            out += ',';
        h.first = false;
        out += text;
    };
    while (out.size() - start < part_bytes) {
        switch (h.part) {
        case 0:
            out += "{\"from\":" + dump(h.from) + ",\"to\":" + dump(h.to) + ",\"minutes\":[";
            h.part++;
            break;
        case 1: {
            std::vector<Minute> page = store_minutes_page(s, h.from, h.to, "", h.minutes, 512);
            for (const Minute &m : page) {
                if (!h.first)
                    out += ',';
                h.first = false;
                minute_item(out, m);
            }
            if (page.empty()) {
                out += "],\"events\":[";
                h.first = true;
                h.part++;
            }
            break;
        }
        case 2: {
            // The raw readings only for a short range: a day of them is large.
            std::vector<Event> page =
                store_events_page(s, h.from, h.to, h.to - h.from <= 3600 ? "*" : "", h.events, 256);
            for (const Event &e : page)
                if (e.kind != "hello" && !e.line.empty())
                    item(e.line); // a JSON object, as the guard wrote it
            if (page.empty()) {
                out += "],\"gaps\":[";
                h.first = true;
                h.part++;
            }
            break;
        }
        case 3: {
            Span g;
            if (store_next_gap(s, h.gaps, g))
                item("[" + dump(g.from) + "," + dump(g.to) + "]");
            else {
                out += "]}\n";
                h.part++;
            }
            break;
        }
        default:
            return out.size() > start;
        }
    }
    return true;
}

std::string history_json(Store &s, double from, double to) {
    HistoryStream h = history_stream(from, to);
    std::string out;
    while (history_more(s, h, out)) {
    }
    return out;
}
