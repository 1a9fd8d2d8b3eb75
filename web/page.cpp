// page: the kitchen now and its last day and week, as HTML with SVG drawn here.
#include "web/web.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string clock_text(double t, const char *format) {
    if (t <= 0)
        return "—";
    char buf[64];
    time_t s = time_t(t);
    struct tm tm;
    localtime_r(&s, &tm);
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

const double W = 640, H = 170, left = 56, right = 8, top = 8, bottom = 22;

} // namespace

std::string plot_svg(Store &s, const Now &now, const Quantity &q, double from, double to,
                     int buckets) {
    double size = (to - from) / buckets;
    std::vector<Bucket> b(static_cast<size_t>(buckets));
    for (const Minute &m : store_minutes(s, from, to)) {
        if (m.name != q.name)
            continue;
        int i = int((m.minute * 60.0 + 30 - from) / size);
        if (i < 0 || i >= buckets)
            continue;
        Bucket &k = b[size_t(i)];
        k.low = k.n ? std::min(k.low, m.low) : m.low;
        k.high = k.n ? std::max(k.high, m.high) : m.high;
        k.sum += m.mean;
        k.n++;
    }
    double threshold = NAN;
    if (q.threshold_key != nullptr) {
        auto it = now.threshold.find(q.threshold_key);
        if (it != now.threshold.end())
            threshold = strtod(it->second.c_str(), nullptr);
    }
    double lo = INFINITY, hi = -INFINITY;
    for (const Bucket &k : b)
        if (k.n) {
            lo = std::min(lo, k.low);
            hi = std::max(hi, k.high);
        }
    if (std::isfinite(threshold)) {
        lo = std::min(lo, threshold);
        hi = std::max(hi, threshold);
    }
    if (!std::isfinite(lo)) {
        lo = 0;
        hi = 1;
    }
    if (hi - lo < 1e-9)
        hi = lo + 1;
    double pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
    auto x = [&](double t) { return left + (t - from) / (to - from) * (W - left - right); };
    auto y = [&](double v) { return top + (hi - v) / (hi - lo) * (H - top - bottom); };
    std::vector<Span> gaps = store_gaps(s, from, to);
    std::string svg = "<svg class=\"plot\" viewBox=\"0 0 " + num(W) + " " + num(H) +
                      "\" role=\"img\" aria-label=\"" + escape(q.label) + "\">";
    svg += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(W - left - right) +
           "\" height=\"" + num(H - top - bottom) + "\" fill=\"#fff\" stroke=\"#ccc\"/>";
    // Outages first, under the line: nothing was watched there.
    for (const Span &g : gaps)
        svg += "<rect class=\"gap\" x=\"" + num(x(g.from)) + "\" y=\"" + num(top) + "\" width=\"" +
               num(std::max(1.0, x(g.to) - x(g.from))) + "\" height=\"" + num(H - top - bottom) +
               "\" fill=\"#bbb\" fill-opacity=\"0.55\"><title>not watched " +
               clock_text(g.from, "%a %H:%M") + " – " + clock_text(g.to, "%a %H:%M") +
               "</title></rect>";
    // Y labels: the ends and the threshold.
    for (double v : {lo + pad, hi - pad})
        svg += "<text x=\"" + num(left - 4) + "\" y=\"" + num(y(v) + 4) +
               "\" text-anchor=\"end\" font-size=\"14\">" + num(v) + "</text>";
    if (std::isfinite(threshold))
        svg += "<line class=\"threshold\" x1=\"" + num(left) + "\" x2=\"" + num(W - right) +
               "\" y1=\"" + num(y(threshold)) + "\" y2=\"" + num(y(threshold)) +
               "\" stroke=\"#d00\" stroke-dasharray=\"6 4\"/><text x=\"" + num(W - right - 2) +
               "\" y=\"" + num(y(threshold) - 3) +
               "\" text-anchor=\"end\" font-size=\"14\" fill=\"#d00\">threshold " + num(threshold) +
               "</text>";
    // The line: buckets joined only when near and with no outage between.
    double join = std::max(2 * size, 300.0);
    auto gap_between = [&](double a, double c) {
        for (const Span &g : gaps)
            if (g.to > a && g.from < c)
                return true;
        return false;
    };
    std::vector<std::vector<int>> runs;
    double last_t = 0;
    for (int i = 0; i < buckets; i++) {
        if (!b[size_t(i)].n)
            continue;
        double t = from + (i + 0.5) * size;
        if (runs.empty() || t - last_t > join || gap_between(last_t, t))
            runs.push_back({});
        runs.back().push_back(i);
        last_t = t;
    }
    for (const auto &r : runs) {
        std::string band, line;
        for (int i : r)
            band += num(x(from + (i + 0.5) * size)) + "," + num(y(b[size_t(i)].high)) + " ";
        for (auto it = r.rbegin(); it != r.rend(); ++it)
            band += num(x(from + (*it + 0.5) * size)) + "," + num(y(b[size_t(*it)].low)) + " ";
        for (int i : r)
            line += num(x(from + (i + 0.5) * size)) + "," +
                    num(y(b[size_t(i)].sum / b[size_t(i)].n)) + " ";
        if (r.size() == 1)
            svg += "<circle cx=\"" + num(x(from + (r[0] + 0.5) * size)) + "\" cy=\"" +
                   num(y(b[size_t(r[0])].sum / b[size_t(r[0])].n)) +
                   "\" r=\"1.5\" fill=\"#1565c0\"/>";
        else
            svg += "<polygon points=\"" + band + "\" fill=\"#90caf9\" fill-opacity=\"0.5\"/>" +
                   "<polyline class=\"reading\" points=\"" + line +
                   "\" fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.5\"/>";
    }
    // Alerts and danger reports on the time axis.
    for (const Event &e : store_events(s, from, to, false)) {
        if (e.kind != "alert" && e.kind != "danger")
            continue;
        double ax = x(e.time), ay = H - bottom;
        svg += "<path class=\"" + e.kind + "\" d=\"M" + num(ax) + "," + num(ay - 9) + " L" +
               num(ax - 5) + "," + num(ay) + " L" + num(ax + 5) + "," + num(ay) + " Z\" fill=\"" +
               (e.kind == "alert" ? "#e65100" : "#b71c1c") + "\"><title>" +
               escape(e.kind == "alert" ? e.text.substr(0, e.text.find('\n')) : "Kitchen danger") +
               " " + clock_text(e.time, "%a %H:%M:%S") + "</title></path>";
    }
    // Time labels: every 6 hours for a day, every day for a week.
    double step = to - from > 2 * 86400 ? 86400 : 6 * 3600;
    const char *format = step >= 86400 ? "%a %d" : "%H:%M";
    time_t first = time_t(from);
    struct tm tm;
    localtime_r(&first, &tm);
    tm.tm_min = 0;
    tm.tm_sec = 0;
    if (step >= 86400)
        tm.tm_hour = 0;
    else
        tm.tm_hour -= tm.tm_hour % 6;
    for (double t = double(mktime(&tm)); t <= to; t += step) {
        if (t < from)
            continue;
        svg += "<line x1=\"" + num(x(t)) + "\" x2=\"" + num(x(t)) + "\" y1=\"" + num(top) +
               "\" y2=\"" + num(H - bottom) + "\" stroke=\"#eee\"/><text x=\"" + num(x(t)) +
               "\" y=\"" + num(H - 6) + "\" text-anchor=\"middle\" font-size=\"14\">" +
               clock_text(t, format) + "</text>";
    }
    return svg + "</svg>";
}

std::string page_html(Store &s, const Now &now, double wall) {
    std::string h =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"60\"><title>orvex: the kitchen" +
        (now.kitchen.empty() ? "" : " " + escape(now.kitchen)) +
        "</title><style>"
        "body{font-family:sans-serif;margin:0 auto;max-width:980px;padding:8px;color:#222}"
        "table{border-collapse:collapse;width:100%}td,th{padding:4px 6px;border-bottom:1px solid "
        "#ddd;text-align:left}.bad{color:#b71c1c;font-weight:bold}.ok{color:#1b5e20}"
        ".plot{width:100%;height:auto;display:block}h2{font-size:1.1em;margin:14px 0 4px}"
        ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(420px,100%),1fr));gap:"
        "8px}"
        ".key{font-size:.85em;color:#555}</style></head><body>";
    h += "<h1>The kitchen" + (now.kitchen.empty() ? "" : " " + escape(now.kitchen)) + "</h1>";
    if (!now.watching)
        h += "<p class=\"bad\" id=\"guard\">The guard is not answering (since " +
             clock_text(now.since, "%a %H:%M:%S") + "): what follows is its last word.</p>";
    h += "<table id=\"now\"><tr><th>What</th><th>Now</th><th>Threshold</th><th>At</th></tr>";
    for (const Quantity &q : web_quantities) {
        auto v = now.value.find(q.name);
        auto t = now.at.find(q.name);
        std::string threshold = "—";
        bool over = false;
        if (q.threshold_key != nullptr && now.threshold.count(q.threshold_key)) {
            threshold = escape(now.threshold.at(q.threshold_key)) + " " + q.unit;
            if (v != now.value.end())
                over = strtod(v->second.c_str(), nullptr) >=
                       strtod(now.threshold.at(q.threshold_key).c_str(), nullptr);
        }
        h += std::string("<tr><td>") + q.label + "</td><td" + (over ? " class=\"bad\"" : "") + ">" +
             (v == now.value.end() ? "—" : escape(v->second) + " " + q.unit) + "</td><td>" +
             threshold + "</td><td>" +
             (t == now.at.end() ? "—" : clock_text(t->second, "%a %H:%M:%S")) + "</td></tr>";
    }
    h += std::string("<tr><td>Link</td><td id=\"link\" class=\"") +
         (now.link_up && !now.node_silent ? "ok\">up" : "bad\">") +
         (!now.link_up      ? "lost"
          : now.node_silent ? "the node is silent"
                            : "") +
         "</td><td></td><td></td></tr>";
    h += std::string("<tr><td>Hush</td><td id=\"hush\">") +
         (now.hush ? "on, threshold mails held until " + clock_text(now.hush_until, "%H:%M")
                   : "off") +
         "</td><td></td><td></td></tr>";
    h += "<tr><td>Last alert</td><td id=\"alert\" colspan=\"2\">" +
         (now.last_alert > 0 ? escape(now.last_alert_subject)
                             : std::string("none since ") + "orvex-web started") +
         "</td><td>" + clock_text(now.last_alert, "%a %H:%M:%S") + "</td></tr></table>";
    h += "<p class=\"key\">Blue: the mean per interval, its band the lowest and highest. Red "
         "dashes: the threshold. Orange marks: alerts mailed; dark red: danger reports. Grey: "
         "not watched (orvex-web away, the link lost or the node silent).</p>";
    struct Window {
        const char *title;
        double seconds;
        int buckets;
    } windows[] = {{"The last 24 hours", 86400, 288}, {"The last 7 days", 7 * 86400, 336}};
    for (const Window &w : windows) {
        h += std::string("<h2>") + w.title + "</h2><div class=\"grid\">";
        for (const Quantity &q : web_quantities) {
            if (q.threshold_key == nullptr)
                continue;
            h += std::string("<div><div class=\"key\">") + q.label + ", " + q.unit + "</div>" +
                 plot_svg(s, now, q, wall - w.seconds, wall, w.buckets) + "</div>";
        }
        h += "</div>";
    }
    h += "<p class=\"key\">Drawn " + clock_text(wall, "%Y-%m-%d %H:%M:%S") +
         ". <a href=\"/metrics\">metrics</a> · <a href=\"/api/history\">history as "
         "JSON</a></p></body></html>\n";
    return h;
}
