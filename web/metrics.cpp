// metrics: the kitchen now in Prometheus's text format.
#include "web/web.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Writes the state held in Now as one text, a family at a time: HELP and TYPE lines from family(),
// then the samples. metrics_text only reads Now, so two calls on the same state give the same
// text. What is not known is left out, not written as 0, while counters kept here start at 0.
// Readings and thresholds are held as text and must pass as finite numbers before they are
// written, so that one odd value does not spoil the page for its reader.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A label's value as the text format takes it: \\, \" and \n escaped.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v)
        out += c == '\\'   ? std::string("\\\\")
               : c == '"'  ? std::string("\\\"")
               : c == '\n' ? std::string("\\n")
                           : std::string(1, c);
    return out;
}

// 17 significant digits bring any double back exactly, and the longest such text fits the buffer.
std::string value(double v) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

} // namespace

std::string metrics_text(const Now &now) {
    std::string out;
    family(out, "orvex_up", "gauge",
           "Whether orvex-web reads the guard's watch stream (1) or not.");
    out += std::string("orvex_up ") + (now.watching ? "1" : "0") + "\n";
    // The guard's word on the link, the node and the hush: while it is not
    // heard nobody knows them, and a gauge kept at its last value would say
    // the link is up beside orvex_up 0. So their samples are left out.
    bool heard = now.watching && now.heard;
    struct {
        const char *name, *help;
        bool value;
    } word[] = {
        {"orvex_link_up",
         "Whether the serial link to the node is up (1) or lost; no sample while the guard is "
         "not heard (orvex_up 0).",
         now.link_up},
        {"orvex_node_silent",
         "Whether the node has been silent so long that the silence alarm went out; no sample "
         "while the guard is not heard.",
         now.node_silent},
        {"orvex_hush_active",
         "Whether threshold mails are held by a hush; no sample while the guard is not heard.",
         now.hush},
    };
    for (const auto &g : word) {
        family(out, g.name, "gauge", g.help);
        // The HELP and TYPE lines stay when the sample goes. Both flags are needed: now_take sets
        // heard and does not clear it, so watching has to tell that the stream is gone.
        if (heard)
            out += std::string(g.name) + (g.value ? " 1\n" : " 0\n");
    }
    for (const Quantity &q : web_quantities) {
        auto v = now.value.find(q.name);
        double x;
        if (v == now.value.end())
            continue;
        char *end = nullptr;
        x = strtod(v->second.c_str(), &end);
        // The end must have moved and stand on the closing zero: empty text, "12 ppm" and "nan"
        // are all skipped, with no HELP line left behind.
        if (end == v->second.c_str() || *end != '\0' || !std::isfinite(x))
            continue;
        family(out, q.metric, "gauge", (std::string("The last reading: ") + q.label + ".").c_str());
        out += std::string(q.metric) + " " + v->second + "\n"; // as the log shows it
    }
    for (const Quantity &q : web_quantities) {
        // The node's own temperature has no threshold key and is passed over; testing for null
        // first also keeps it out of the map lookup.
        if (q.threshold_key == nullptr || now.threshold.count(q.threshold_key) == 0)
            continue;
        std::string name = q.metric;
        // orvex_co_ppm -> orvex_co_threshold_ppm: the unit stays last.
        size_t unit = name.rfind('_');
        // The name is cut at its last underscore and the word put between:
        // orvex_room_temperature_celsius becomes orvex_room_temperature_threshold_celsius. A
        // metric name in web_quantities must therefore end in its unit, with an underscore before
        // it.
        name = name.substr(0, unit) + "_threshold" + name.substr(unit);
        const std::string &t = now.threshold.at(q.threshold_key);
        char *end = nullptr;
        double x = strtod(t.c_str(), &end);
        // Stricter than over_threshold, which accepts a number with text after it; such a
        // threshold is still compared there but gets no sample here.
        if (end == t.c_str() || *end != '\0' || !std::isfinite(x))
            continue;
        family(out, name.c_str(), "gauge",
               (std::string("The threshold of ") + q.label + " from orvex.conf.").c_str());
        out += name + " " + value(x) + "\n";
    }
    family(out, "orvex_reports_total", "counter",
           "Reports of the node seen since orvex-web started, by kind.");
    for (const Quantity &q : web_quantities) {
        // Looked up with find because now is const. A quantity not yet reported is written as 0,
        // so its series is there from the start; a reading whose name is not in web_quantities
        // gets no line.
        auto it = now.reports.find(q.name);
        out += std::string("orvex_reports_total{kind=\"") + q.name + "\"} " +
               std::to_string(it == now.reports.end() ? 0 : it->second) + "\n";
    }
    auto d = now.reports.find("danger");
    out += "orvex_reports_total{kind=\"danger\"} " +
           std::to_string(d == now.reports.end() ? 0 : d->second) + "\n";
    family(out, "orvex_alerts_total", "counter", "Alert mails the rules sent.");
    out += "orvex_alerts_total " + std::to_string(now.alerts) + "\n";
    family(out, "orvex_mails_sent_total", "counter", "Mail commands that ended well.");
    out += "orvex_mails_sent_total " + std::to_string(now.mails_sent) + "\n";
    family(out, "orvex_mails_failed_total", "counter", "Mail commands that failed.");
    out += "orvex_mails_failed_total " + std::to_string(now.mails_failed) + "\n";
    // Set by the first hello or delivery that brings a mail object; until then the whole block is
    // left out. These counts are the guard's own and are copied over, not added up, so they may
    // fall back when the guard restarts, which Prometheus takes as a counter's reset.
    if (now.mail.known) {
        const Now::Mail &m = now.mail;
        family(out, "orvex_mail_confirmed", "gauge",
               "Whether the guard's mails go through its own SMTP (1), their delivery known, or "
               "through sendmail (0), not confirmed.");
        out += std::string("orvex_mail_confirmed ") + (m.confirmed ? "1" : "0") + "\n";
        family(out, "orvex_mail_delivered_total", "counter",
               "Mails the server took (through sendmail: handed to it) since the guard started.");
        out += "orvex_mail_delivered_total " + std::to_string(m.delivered) + "\n";
        family(out, "orvex_mail_waiting", "gauge", "Mails waiting on disk for the server.");
        out += "orvex_mail_waiting " + std::to_string(m.waiting) + "\n";
        family(out, "orvex_mail_held", "gauge",
               "Whether the server refuses the account (1): every mail waits, none gets out.");
        // Only "held" gives 1; "waiting" and "clear" both give 0, and the waiting mails show in
        // their own gauge.
        out += std::string("orvex_mail_held ") + (m.state == "held" ? "1" : "0") + "\n";
        family(out, "orvex_mail_refused_total", "counter",
               "Recipients or mails the server refused since the guard started.");
        out += "orvex_mail_refused_total " + std::to_string(m.refused) + "\n";
        // The answer travels as a label beside a constant 1, as a sample's value can only be a
        // number. Its text comes from a mail server, hence the escaping.
        if (!m.answer.empty()) {
            family(out, "orvex_mail_last_answer_info", "gauge",
                   "The server's answer to the last mail it took.");
            out += "orvex_mail_last_answer_info{answer=\"" + label(m.answer) + "\"} 1\n";
        }
    }
    family(out, "orvex_link_losses_total", "counter", "Times the serial link was lost.");
    out += "orvex_link_losses_total " + std::to_string(now.link_losses) + "\n";
    family(out, "orvex_watch_reconnects_total", "counter",
           "Times orvex-web found the guard again after it had gone.");
    out += "orvex_watch_reconnects_total " + std::to_string(now.reconnects) + "\n";
    // Zero means no event has come yet; written out, it would read as the year 1970.
    if (now.last_event > 0) {
        family(out, "orvex_last_event_timestamp_seconds", "gauge",
               "When the guard last said anything, seconds since the epoch.");
        out += "orvex_last_event_timestamp_seconds " + value(now.last_event) + "\n";
    }
    return out;
}
