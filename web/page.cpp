// page: the kitchen now, its alerts and its last hour, day and week, as
// HTML with SVG drawn here. What it draws is bounded by the page, not by the
// history: readings, events and outages are taken per pixel column.
#include "web/web.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Walks the string once and appends to a new one, so the ampersand of an entity just written is
// not escaped again. The single quote passes unchanged, which means an attribute filled from here
// must stand in double quotes. Bytes of a UTF-8 character pass through too.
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
    // Zero stands for a moment that has not come, such as a last alert before there was one, and
    // gives a dash instead of a date in 1970.
    if (t <= 0)
        return "—";
    char buf[64];
    // The cast drops the fraction, so 59.9 is shown as second 59.
    time_t s = time_t(t);
    struct tm tm;
    localtime_r(&s, &tm);
    // What the format expands to must fit in 63 bytes and the ending zero, as strftime leaves the
    // buffer unspecified otherwise.
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// A moment for people, as near as it is: "12:31" today, "Mon 12:31"
// within the week, else the date.
std::string when(double t, double wall, bool seconds = false) {
    if (t <= 0)
        return "—";
    // Compares local calendar dates, not the distance: at 00:01 a moment from 23:59 is two minutes
    // old, yet it gets its weekday because it was yesterday.
    if (clock_text(t, "%Y-%m-%d") == clock_text(wall, "%Y-%m-%d"))
        return clock_text(t, seconds ? "%H:%M:%S" : "%H:%M");
    // Six days, not seven, so a weekday cannot mean two dates: on a Monday at 12:00, last Monday
    // at 13:00 is almost seven days back and gets its date. The absolute value gives a moment
    // ahead, such as the end of a hush, the same treatment.
    if (std::fabs(wall - t) < 6 * 86400)
        return clock_text(t, seconds ? "%a %H:%M:%S" : "%a %H:%M");
    return clock_text(t, "%Y-%m-%d %H:%M");
}

std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A number on an axis: no tenths where they would only widen it.
std::string axis_num(double v) {
    char buf[32];
    // The format is chosen before rounding: 99.96 still prints as 100.0, while 100 prints without
    // the tenth. The sign does not count, so -120 loses its tenth too.
    snprintf(buf, sizeof buf, std::fabs(v) >= 100 ? "%.0f" : "%.1f", v);
    return buf;
}

std::string plural(long long n, const char *one, const char *many) {
    // Only exactly one takes the singular; zero reads as many.
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What an alert is, for people: its cause's label, or (from an older guard)
// its subject.
std::string alert_kind(const std::string &cause, const std::string &subject) {
    // The result is plain text, so both the last-alert row and the alert list escape it when they
    // write it out.
    std::string label = alert_label(cause);
    return label.empty() ? subject : label;
}

// Each alarm of the moment: a quantity at or above its threshold, danger
// reports of the last minutes.
std::vector<std::string> alarms(const Now &now, double wall) {
    // The parts are ready for HTML: the reading's text is escaped here, and state_line puts the
    // joined parts into the page as they are.
    std::vector<std::string> out;
    for (const Quantity &q : web_quantities) {
        auto over = now.over_since.find(q.name);
        auto v = now.value.find(q.name);
        // An alarm needs both the moment it went over and a reading to show; with one of them
        // missing the quantity is passed over.
        if (over == now.over_since.end() || v == now.value.end())
            continue;
        out.push_back(std::string(q.label) + " " + escape(v->second) + " " + q.unit + " since " +
                      when(over->second, wall));
    }
    // Danger ends by the clock alone: no event clears it, it drops out once the last report is
    // older than danger_seconds. Zero means there was no report.
    if (now.last_danger > 0 && wall - now.last_danger <= danger_seconds)
        out.push_back("danger reported since " + when(now.danger_since, wall) + ", the last at " +
                      when(now.last_danger, wall, true));
    return out;
}

std::string join(const std::vector<std::string> &parts, const char *between) {
    std::string out;
    // The separator goes before a part once something has been written, so one part gets none and
    // an empty list gives an empty string.
    for (const std::string &p : parts)
        out += (out.empty() ? "" : between) + p;
    return out;
}

// The line at the top: whether the kitchen is watched, and safe.
std::string state_line(const Now &now, double wall) {
    // Worked out before the state is chosen, because the blind branch needs the alarms as well as
    // the alarm branch.
    std::vector<std::string> now_alarms = alarms(now, wall);
    std::string cls, text;
    // Being blind outranks an alarm, since old readings prove nothing about the present. The guard
    // is checked first: whether the link is up or the node silent is known only through it, so
    // those two are stale while it is away.
    if (!now.watching || !now.heard || !now.link_up || now.node_silent) {
        cls = "blind";
        text = !now.watching || !now.heard
                   ? "NOT WATCHED: the guard is not answering since " + when(now.since, wall)
               : !now.link_up
                   ? "NOT WATCHED: the link to the node is lost since " + when(now.link_since, wall)
                   : "NOT WATCHED: the node is silent since " + when(now.silent_since, wall);
        // An alarm that stood when the watch was lost is still told, as the last word and not as
        // the present state.
        if (!now_alarms.empty())
            text += "; the last word was ALARM: " + join(now_alarms, "; ");
    } else if (!now_alarms.empty()) {
        cls = "alarm";
        text = "ALARM: " + join(now_alarms, "; ");
    } else {
        cls = "safe";
        // No reading at all must not read as below the thresholds, so it has its own words.
        text = now.value.empty() ? "Watched, no reading yet" : "Watched, all below thresholds";
    }
    if (now.watching && now.heard && now.hush)
        text += " · hush: threshold mails held until " + when(now.hush_until, wall, true);
    // The class names here must match the style rules in page_html. The text is not escaped at
    // this point: its parts are fixed words, times, and alarms that were escaped where they were
    // built.
    return "<p id=\"state\" class=\"" + cls + "\">" + text + "</p>";
}

// What became of the mails, on one row: held is the one state no alert
// gets past.
std::string mail_row(const Now::Mail &m) {
    // With nothing known of the mails the row is left out altogether; now_table simply appends an
    // empty string.
    if (!m.known)
        return "";
    // Built as plain text and escaped once at the end. With 3 delivered and confirmed, 2 waiting,
    // the state "waiting" and the reason "timeout", it reads "3 delivered, 2 waiting (timeout)".
    std::string what = m.state == "held"
                           ? "HELD: " + m.said + "; " + std::to_string(m.waiting) + " waiting"
                           : std::to_string(m.delivered) +
                                 (m.confirmed ? " delivered, " : " handed to sendmail, ") +
                                 std::to_string(m.waiting) + " waiting" +
                                 (m.state == "waiting" ? " (" + m.said + ")" : "") +
                                 (m.answer.empty() ? "" : "; last answer: " + m.answer);
    return std::string("<tr><td>Mail</td><td id=\"mail\" colspan=\"3\"") +
           (m.state == "clear" ? "" : " class=\"bad\"") + ">" + escape(what) + "</td></tr>";
}

std::string now_table(const Now &now, double wall) {
    // The link and hush rows depend on this one flag; the readings above them stay on show with
    // their times even when the guard is away.
    bool heard = now.watching && now.heard;
    std::string h = "<table id=\"now\"><tr><th>What</th><th>Now</th><th>Threshold</th>"
                    "<th>At</th></tr>";
    // Every quantity gets a row, also one without a threshold; page_html leaves those out of its
    // plots.
    for (const Quantity &q : web_quantities) {
        auto v = now.value.find(q.name);
        auto t = now.at.find(q.name);
        std::string threshold = "—";
        // The null test must come first, since a null key cannot be looked up in the map.
        if (q.threshold_key != nullptr && now.threshold.count(q.threshold_key))
            threshold = escape(now.threshold.at(q.threshold_key)) + " " + q.unit;
        // Taken from over_since, as in alarms, rather than by comparing the two texts here, so the
        // red cell and the line at the top follow the same record.
        bool over = now.over_since.count(q.name) > 0;
        h += std::string("<tr><td>") + q.label + "</td><td" + (over ? " class=\"bad\"" : "") + ">" +
             (v == now.value.end() ? "—" : escape(v->second) + " " + q.unit) + "</td><td>" +
             threshold + "</td><td>" + (t == now.at.end() ? "—" : when(t->second, wall, true)) +
             "</td></tr>";
    }
    // The link and the hush are the guard's word: none while it is not heard.
    std::string link = !heard         ? "unknown\">unknown: the guard is not answering"
                       : !now.link_up ? "bad\">lost since " + when(now.link_since, wall, true)
                       : now.node_silent
                           ? "bad\">the node is silent since " + when(now.silent_since, wall, true)
                           : "ok\">up";
    // Each text for the link starts inside the class attribute: it gives the class name, closes
    // the quote and the tag, and goes on with the words. A new case must keep that form or the
    // row's HTML breaks.
    h += "<tr><td>Link</td><td id=\"link\" colspan=\"3\" class=\"" + link + "</td></tr>";
    h += std::string("<tr><td>Hush</td><td id=\"hush\" colspan=\"3\">") +
         (!heard     ? "unknown"
          : now.hush ? "on, threshold mails held until " + when(now.hush_until, wall, true)
                     : "off") +
         "</td></tr>";
    // This row comes from the state held in memory, while the list below it reads the store, so
    // the list can show alerts from before a restart when this row says there were none.
    h += "<tr><td>Last alert</td><td id=\"alert\" colspan=\"2\">" +
         (now.last_alert > 0
              ? "<b>" + escape(alert_kind(now.last_alert_cause, now.last_alert_subject)) +
                    "</b>: " + escape(now.last_alert_text)
              : std::string("none since orvex-web started")) +
         "</td><td>" + when(now.last_alert, wall, true) + "</td></tr>";
    return h + mail_row(now.mail) + "</table>";
}

// The alerts of the last day, newest first; the most recent ones when there
// are many (a flood of danger reports mails each).
std::string alert_list(Store &s, double wall) {
    const size_t shown = 30;
    double from = wall - 86400;
    // The limit goes to the store, so a flood of alerts is not loaded just to be cut here.
    std::vector<Event> last = store_last_events(s, from, wall, "alert", shown);
    std::string h = "<h2>Alerts in the last 24 hours</h2>";
    if (last.empty())
        return h + "<p id=\"alerts\" class=\"key\">None.</p>";
    h += "<table id=\"alerts\">";
    for (const Event &e : last) {
        // The first line of the stored text is the subject, the rest the body. Without a line end,
        // substr takes everything as the subject.
        size_t nl = e.text.find('\n');
        std::string subject = e.text.substr(0, nl);
        // The test for npos is needed: npos + 1 wraps to 0, and the subject would be repeated as
        // the body.
        std::string text = nl == std::string::npos ? "" : e.text.substr(nl + 1);
        // Line ends at the tail go first, so they neither count towards the length below nor bring
        // on an ellipsis.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Cut before escaping, so that the cut cannot fall inside an entity.
        if (text.size() > 240)
            text = text.substr(0, 240) + "…";
        h += "<tr class=\"alert-" + escape(e.name.empty() ? "other" : e.name) + "\"><td>" +
             when(e.time, wall, true) + "</td><td><b>" + escape(alert_kind(e.name, subject)) +
             "</b></td><td>" + escape(text) + "</td></tr>";
    }
    // A list shorter than the limit already holds every alert of the day, so the count is asked
    // for only when the list is full.
    if (last.size() >= shown) {
        // One bucket over the whole range makes its only element the total. With 42 alerts and 30
        // shown, the row says "and 12 earlier alerts".
        long long all = store_event_counts(s, from, wall, "alert", 1)[0];
        if (all > (long long)last.size())
            h += "<tr><td colspan=\"3\" class=\"key\">and " +
                 plural(all - (long long)last.size(), "earlier alert", "earlier alerts") +
                 "</td></tr>";
    }
    return h + "</table>";
}

// In units of the SVG's viewBox, not screen pixels. The margins leave a field 576 wide (640 - 56 -
// 8) and 140 high (170 - 8 - 22); the left one holds the value labels, the bottom one the times.
const double W = 640, H = 170, left = 56, right = 8, top = 8, bottom = 22;

} // namespace

// Takes the readings per column, fixes the scale from them and the threshold, then appends the
// layers in order. SVG paints later elements over earlier ones, so the order of the appends below
// is also what covers what.
std::string plot_svg(Store &s, const Now &now, const Quantity &q, double from, double to,
                     int buckets) {
    // Seconds per column: 10 for the hour in 360 buckets, 300 for the day in 288, 1800 for the
    // week in 336.
    double size = (to - from) / buckets;
    // A short range from the readings themselves: a fire of 30 s is one
    // pixel of a day's minutes.
    bool raw = to - from <= 2 * 3600;
    // The vector is indexed by column number all through this function, so it must hold one entry
    // per bucket, empty ones with n at 0.
    std::vector<Bucket> b = store_buckets(s, q.name, from, to, buckets, raw);
    // NAN means there is no threshold to draw; the isfinite tests below keep it out of the scale
    // and the picture.
    double threshold = NAN;
    if (q.threshold_key != nullptr) {
        auto it = now.threshold.find(q.threshold_key);
        if (it != now.threshold.end())
            threshold = strtod(it->second.c_str(), nullptr);
    }
    // Starting from the infinities lets the first filled bucket set both ends. If lo is still
    // infinite afterwards, there was neither a reading nor a threshold.
    double lo = INFINITY, hi = -INFINITY;
    for (const Bucket &k : b)
        if (k.n) {
            lo = std::min(lo, k.low);
            hi = std::max(hi, k.high);
        }
    // The threshold widens the scale, so its line lies inside the field even when the readings are
    // far from it.
    if (std::isfinite(threshold)) {
        lo = std::min(lo, threshold);
        hi = std::max(hi, threshold);
    }
    if (!std::isfinite(lo)) {
        lo = 0;
        hi = 1;
    }
    // A flat series would make y divide by zero: readings of exactly 20 get the scale 20 to 21
    // instead.
    if (hi - lo < 1e-9)
        hi = lo + 1;
    // Eight percent on each side keeps the line off the frame: 20 to 70 becomes 16 to 74. The
    // value labels take the pad off again to show the real ends.
    double pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
    // Maps from to 56 and to to 632, the two sides of the field.
    auto x = [&](double t) { return left + (t - from) / (to - from) * (W - left - right); };
    // SVG counts y downwards, hence hi - v: hi lands at 8 and lo at 148.
    auto y = [&](double v) { return top + (hi - v) / (hi - lo) * (H - top - bottom); };
    // The outages, merged where they are less than a pixel apart: a link
    // that flapped all week is a band, not a rectangle per flap.
    std::vector<Span> gaps;
    // The time one unit of the field stands for: 6.25 s in the hour's plot, 1050 s in the week's.
    double pixel = (to - from) / (W - left - right);
    GapWalk walk = gap_walk(from, to);
    for (Span g; store_next_gap(s, walk, g);) {
        // Merging relies on the gaps coming in order of their start, and joins only gaps of the
        // same kind, as the two kinds differ in colour and title. Overlapping gaps give a negative
        // distance and merge too; the max keeps the later end when the new gap lies inside the
        // last one.
        if (!gaps.empty() && g.from - gaps.back().to < pixel && g.before == gaps.back().before)
            gaps.back().to = std::max(gaps.back().to, g.to);
        else
            gaps.push_back(g);
    }
    std::string svg = "<svg class=\"plot\" viewBox=\"0 0 " + num(W) + " " + num(H) +
                      "\" role=\"img\" aria-label=\"" + escape(q.label) + "\">";
    svg += "<rect x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(W - left - right) +
           "\" height=\"" + num(H - top - bottom) + "\" fill=\"#fff\" stroke=\"#ccc\"/>";
    // Outages first, under the line: nothing was watched there.
    for (const Span &g : gaps)
        svg += "<rect class=\"gap\" x=\"" + num(x(g.from)) + "\" y=\"" + num(top) + "\" width=\"" +
               num(std::max(1.0, x(g.to) - x(g.from))) + "\" height=\"" + num(H - top - bottom) +
               "\" fill=\"" + (g.before ? "#ddd" : "#bbb") + "\" fill-opacity=\"0.6\"><title>" +
               (g.before ? "no history: orvex-web was not watching yet"
                         : "not watched " + clock_text(g.from, "%a %H:%M") + " – " +
                               clock_text(g.to, "%a %H:%M")) +
               "</title></rect>";
    // Y labels: the ends and the threshold.
    for (double v : {lo + pad, hi - pad})
        svg += "<text x=\"" + num(left - 4) + "\" y=\"" + num(y(v) + 4) +
               "\" text-anchor=\"end\" font-size=\"14\">" + axis_num(v) + "</text>";
    // The threshold's label above its line, or below it where the line runs
    // near the top.
    double label_y = std::isfinite(threshold) ? y(threshold) - 3 : 0;
    // When the threshold is the highest value its line is at about 17.7, and a label above it
    // would stand at 14.7, in the top edge; it goes to 37.7, below the line. Without a threshold
    // the result is NAN and is not drawn, thanks to the test that follows.
    if (label_y < top + 22)
        label_y = y(threshold) + 20;
    if (std::isfinite(threshold))
        svg += "<line class=\"threshold\" x1=\"" + num(left) + "\" x2=\"" + num(W - right) +
               "\" y1=\"" + num(y(threshold)) + "\" y2=\"" + num(y(threshold)) +
               "\" stroke=\"#d00\" stroke-dasharray=\"6 4\"/><text x=\"" + num(W - right - 2) +
               "\" y=\"" + num(label_y) +
               "\" text-anchor=\"end\" font-size=\"14\" fill=\"#d00\">threshold " +
               axis_num(threshold) + "</text>";
    // The line: buckets joined only when near and with no outage between.
    double join = std::max(2 * size, raw ? 60.0 : 300.0);
    // Asks whether an outage overlaps the time between two filled buckets; one that only touches
    // an end does not count. For neighbouring buckets both times are the same instant, and only an
    // outage reaching across it cuts the line.
    auto gap_between = [&](double a, double c) {
        for (const Span &g : gaps)
            if (g.to > a && g.from < c)
                return true;
        return false;
    };
    // (An outage within a bucket that holds readings is drawn, but does
    // not cut the line at that bucket: only one between buckets does.)
    std::vector<std::vector<int>> runs;
    int last = -1;
    for (int i = 0; i < buckets; i++) {
        // An empty bucket does not cut the line by itself; the distance test below decides how
        // many may be bridged.
        if (!b[size_t(i)].n)
            continue;
        // The limit for the day is 600 s at 300 s per bucket, so one empty bucket is bridged and
        // two are not. For the hour it is 60 s at 10 s per bucket, which bridges five. The test on
        // runs comes first because last means nothing before the first filled bucket.
        if (runs.empty() || (i - last) * size > join ||
            gap_between(from + (last + 1) * size, from + i * size))
            runs.push_back({});
        runs.back().push_back(i);
        last = i;
    }
    for (const auto &r : runs) {
        // The band is a closed outline: the highs from left to right, then the lows from right to
        // left. Adding 0.5 puts each point in the middle of its bucket.
        std::string band, line;
        for (int i : r)
            band += num(x(from + (i + 0.5) * size)) + "," + num(y(b[size_t(i)].high)) + " ";
        for (auto it = r.rbegin(); it != r.rend(); ++it)
            band += num(x(from + (*it + 0.5) * size)) + "," + num(y(b[size_t(*it)].low)) + " ";
        // The division needs no test for zero, since only buckets with readings are put in a run.
        for (int i : r)
            line += num(x(from + (i + 0.5) * size)) + "," +
                    num(y(b[size_t(i)].sum / double(b[size_t(i)].n))) + " ";
        // A polyline of one point draws nothing, so a lone bucket becomes a dot.
        if (r.size() == 1)
            svg += "<circle class=\"point\" cx=\"" + num(x(from + (r[0] + 0.5) * size)) +
                   "\" cy=\"" + num(y(b[size_t(r[0])].sum / double(b[size_t(r[0])].n))) +
                   "\" r=\"2\" fill=\"#1565c0\"/>";
        else
            svg += "<polygon points=\"" + band + "\" fill=\"#90caf9\" fill-opacity=\"0.5\"/>" +
                   "<polyline class=\"reading\" points=\"" + line +
                   "\" fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.5\"/>";
    }
    // Alerts and danger reports on the time axis, counted per column.
    std::vector<long long> alerts = store_event_counts(s, from, to, "alert", buckets);
    // Asked with the same range and bucket count as the alerts, so that one index means the same
    // column in both.
    std::vector<long long> dangers = store_event_counts(s, from, to, "danger", buckets);
    for (int i = 0; i < buckets; i++) {
        long long a = alerts[size_t(i)], d = dangers[size_t(i)];
        if (a == 0 && d == 0)
            continue;
        // The mark is a triangle standing on the time axis: with ax at 100 its tip is at 100,139
        // and its base runs from 95,148 to 105,148.
        double ax = x(from + (i + 0.5) * size), ay = H - bottom;
        std::string title;
        if (a > 0)
            title = plural(a, "alert", "alerts");
        if (d > 0)
            title += (title.empty() ? "" : ", ") + plural(d, "danger report", "danger reports");
        // Seconds are shown only where a column is shorter than a minute, as in the hour's plot
        // with its columns of 10 s; longer columns need just the minutes.
        title += ", " + clock_text(from + i * size, size < 60 ? "%a %H:%M:%S" : "%a %H:%M") +
                 " – " + clock_text(from + (i + 1) * size, size < 60 ? "%H:%M:%S" : "%H:%M");
        // In a column with both, the class says alert but the colour is that of danger; the title
        // gives both counts.
        svg += std::string("<path class=\"") + (a > 0 ? "alert" : "danger") + "\" d=\"M" + num(ax) +
               "," + num(ay - 9) + " L" + num(ax - 5) + "," + num(ay) + " L" + num(ax + 5) + "," +
               num(ay) + " Z\" fill=\"" + (d > 0 ? "#b71c1c" : "#e65100") + "\"><title>" + title +
               "</title></path>";
    }
    // Time labels: every 10 minutes for an hour, 6 hours for a day, a day
    // for a week.
    double span = to - from;
    double step = span > 2 * 86400 ? 86400 : span > 4 * 3600 ? 6 * 3600 : 600;
    const char *format = step >= 86400 ? "%a %d" : "%H:%M";
    // The labels stand on round local times, so the start is broken down, rounded down to the step
    // and turned back with mktime.
    time_t first = time_t(from);
    struct tm tm;
    localtime_r(&first, &tm);
    tm.tm_sec = 0;
    if (step >= 86400) {
        tm.tm_min = 0;
        tm.tm_hour = 0;
    } else if (step >= 3600) {
        tm.tm_min = 0;
        // Down to 0, 6, 12 or 18 o'clock: 14 becomes 12.
        tm.tm_hour -= tm.tm_hour % 6;
    } else
        tm.tm_min -= tm.tm_min % 10;
    for (double t = double(mktime(&tm)); t <= to; t += step) {
        // Rounding down usually puts the first label before the range, where it would be drawn
        // left of the field.
        if (t < from)
            continue;
        svg += "<line x1=\"" + num(x(t)) + "\" x2=\"" + num(x(t)) + "\" y1=\"" + num(top) +
               "\" y2=\"" + num(H - bottom) + "\" stroke=\"#eee\"/><text x=\"" + num(x(t)) +
               "\" y=\"" + num(H - 6) + "\" text-anchor=\"middle\" font-size=\"14\">" +
               clock_text(t, format) + "</text>";
    }
    return svg + "</svg>";
}


// One wall time serves the state, the tables and the plots, so the windows end at the same moment.
// Every call reads the store afresh.
std::string page_html(Store &s, const Now &now, double wall) {
    // Escaped once here, since the name goes into both the title and the heading.
    std::string kitchen = now.kitchen.empty() ? "" : " " + escape(now.kitchen);
    // The page reloads itself every minute. The class names and ids in the style rules are those
    // written by state_line, now_table, alert_list and plot_svg, so a change must be made on both
    // sides.
    std::string h =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"60\"><title>orvex: the kitchen" +
        kitchen +
        "</title><style>"
        "body{font-family:sans-serif;margin:0 auto;max-width:980px;padding:8px;color:#222}"
        "h1{font-size:1.5em;margin:6px 0}"
        "#state{font-size:1.25em;font-weight:bold;padding:10px 12px;border-radius:6px;"
        "margin:8px 0 12px}"
        ".safe{background:#e8f5e9;color:#1b5e20;border:2px solid #2e7d32}"
        ".alarm{background:#b71c1c;color:#fff;border:2px solid #7f0000}"
        ".blind{background:#fff3e0;color:#8a3c00;border:2px solid #e65100}"
        "table{border-collapse:collapse;width:100%}td,th{padding:4px 6px;border-bottom:1px solid "
        "#ddd;text-align:left;vertical-align:top}.bad{color:#b71c1c;font-weight:bold}"
        ".ok{color:#1b5e20}.unknown{color:#777}"
        "#alerts td{overflow-wrap:anywhere}#alerts td:nth-child(-n+2){white-space:nowrap}"
        // The plots' text is drawn at the plot's scale: larger on a phone.
        "@media (max-width:600px){.plot text{font-size:22px}}"
        ".plot{width:100%;height:auto;display:block}h2{font-size:1.1em;margin:16px 0 4px}"
        ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(420px,100%),1fr));gap:"
        "8px}"
        ".key{font-size:.85em;color:#555}</style></head><body>";
    h += "<h1>The kitchen" + kitchen + "</h1>";
    h += state_line(now, wall);
    h += now_table(now, wall);
    h += alert_list(s, wall);
    // Each count is below the 576 units of the field, so a column is at least 1.6 units wide. Only
    // the hour is short enough for plot_svg to use the readings themselves.
    struct Window {
        const char *title;
        double seconds;
        int buckets;
    } windows[] = {{"The last hour", 3600, 360},
                   {"The last 24 hours", 86400, 288},
                   {"The last 7 days", 7 * 86400, 336}};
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
    h += "<p class=\"key\">Blue: the mean per interval, its band the lowest and highest. Red "
         "dashes: the threshold. Orange marks: alerts mailed; dark red: danger reports (each "
         "mark counts its interval's, its title says how many). Grey: not watched (orvex-web "
         "away, the link lost or the node silent); light grey: no history, before orvex-web "
         "first watched.</p>";
    h += "<p class=\"key\">Drawn " + clock_text(wall, "%Y-%m-%d %H:%M:%S") +
         ". <a href=\"/metrics\">metrics</a> · <a href=\"/api/history\">history as "
         "JSON</a></p></body></html>\n";
    return h;
}
