// hush: the rules of a hush, on a record and the clock given.
#include "orvex/hush.h"
#include "orvex/link.h"

#include <cstdio>
#include <cstdlib>

namespace {

// As the warning lines write them.
const struct {
    // Indexed by HushMail, so the rows must keep that order. A unit brings its own leading blank
    // where one is wanted.
    const char *name, *unit;
} mails[hush_quantities] = {
    {"room temperature", "°C"},
    {"CO", " ppm"},
    {"CO2", " ppm"},
};

// Copies the held marks into rearm before the record is wiped, so the caller can re-arm exactly
// those mails. With no hush set it returns an empty result, so ending twice does no harm.
HushEnd end(Hush &h, const char *line) {
    HushEnd e;
    if (h.until == 0)
        return e;
    e.ended = true;
    for (int i = 0; i < hush_quantities; i++)
        e.rearm[i] = h.held[i];
    e.line = line;
    h = Hush();
    return e;
}

} // namespace

int hush_override_value(const std::string &text, double &factor, std::string &error) {
    // Only digits with at most one dot between them pass, which keeps out signs, exponents, "inf"
    // and "nan" that strtod would take. "2.5" passes; "1.2.3", ".5" and "5." do not. On an error
    // factor keeps its value.
    size_t digits = text.find_first_not_of("0123456789");
    bool plain = !text.empty() && text[0] != '.' && text.back() != '.' &&
                 (digits == std::string::npos ||
                  (text[digits] == '.' &&
                   text.find_first_not_of("0123456789", digits + 1) == std::string::npos));
    double v = plain ? strtod(text.c_str(), nullptr) : 0;
    if (!plain || !(v > hush_override_low) || v > hush_override_high) {
        error = "HUSH_OVERRIDE must be a number above 1 and at most 100, got '" + text + "'";
        return 1;
    }
    factor = v;
    return 0;
}

// The end itself is outside: from 1000 until 1600 the last hushed second is 1599. A clock set back
// before the start also counts as over, or the hush could last far longer than asked.
bool hush_on(const Hush &h, time_t now) { return h.until != 0 && now < h.until && now >= h.since; }

int hush_start(Hush &h, const HushSettings &s, int minutes, time_t now, std::string &line) {
    // Without MINUTES a guard held to fewer than the default hushes as long
    // as it may, rather than refusing a plain `orvexctl hush`.
    if (minutes <= 0)
        minutes = s.default_minutes < s.max_minutes ? s.default_minutes : s.max_minutes;
    if (minutes > s.max_minutes) {
        line = "hush: refused: " + std::to_string(minutes) +
               " minutes is longer than HUSH_MAX_MINUTES (" + std::to_string(s.max_minutes) + ")";
        return 64;
    }
    // A hush under way keeps what it held: its end re-arms those too.
    h.until = now + time_t(minutes) * 60;
    // A new start replaces the end even with an earlier one: 10 minutes asked during a 60-minute
    // hush leave 10. A refused request has returned above and changes nothing.
    h.since = now;
    line = "hush: threshold mails held until " + local_time(h.until, "%H:%M:%S") + "\n";
    return 0;
}

HushEnd hush_off(Hush &h, time_t) { return end(h, "hush: off, threshold mails go out again\n"); }

HushEnd hush_tick(Hush &h, time_t now) {
    if (h.until == 0 || (now < h.until && now >= h.since))
        return HushEnd();
    return end(h, "hush: over, threshold mails go out again\n");
}

long hush_next_ms(const Hush &h, time_t now) {
    if (h.until == 0)
        return -1;
    return h.until <= now ? 0 : long(h.until - now) * 1000;
}

namespace {

std::string through(const HushSettings &s, HushMail what, double reading) {
    char text[160];
    snprintf(text, sizeof text,
             "hush: the %s mail goes out (%.3f%s, at or above %g times its threshold)\n",
             mails[what].name, reading, mails[what].unit, s.override);
    return text;
}

} // namespace

// Looks again at a mail already held. With a threshold of 30 and an override of 2, one held at 45
// goes out once the reading reaches 60.
bool hush_release(Hush &h, const HushSettings &s, HushMail what, double reading, double threshold,
                  time_t now, std::string &line) {
    line.clear();
    if (what < HUSH_ROOM || what >= HUSH_OTHER || !hush_on(h, now) || !h.held[what] ||
        !(reading >= s.override * threshold))
        return false;
    // Lets the mail go out once only, and keeps the hush's end from re-arming it.
    h.held[what] = false;
    line = through(s, what, reading);
    return true;
}

bool hush_may_mail(Hush &h, const HushSettings &s, HushMail what, double reading, double threshold,
                   time_t now, std::string &line) {
    line.clear();
    // HUSH_OTHER and beyond have no held mark or name, so they pass here before what is used as an
    // index.
    if (what < HUSH_ROOM || what >= HUSH_OTHER || !hush_on(h, now))
        return true;
    // Dense smoke sounds through a hush: so does a reading far past its limit.
    if (reading >= s.override * threshold) {
        line = through(s, what, reading);
        return true;
    }
    char text[160];
    snprintf(text, sizeof text, "hush: held the %s mail (%.3f%s)\n", mails[what].name, reading,
             mails[what].unit);
    line = text;
    // Remembered for hush_release and for the end of the hush.
    h.held[what] = true;
    return false;
}

std::string hush_json(const Hush &h, time_t now) {
    // Asks the clock, not just the record, so a hush that has run out reads as off even before
    // hush_tick clears it.
    if (!hush_on(h, now))
        return "{\"on\":false,\"until\":null}";
    return "{\"on\":true,\"until\":\"" + local_time(h.until, "%Y-%m-%dT%H:%M:%S%z") + "\"}";
}
