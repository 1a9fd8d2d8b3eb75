// summary_guard: the summary mail in the running guard, its clock given.
#include "orvex/summary.h"

#include "say/say.h"

#include "orvex/link.h"

#include <algorithm>

namespace {

// A last summary later than now is a clock that went back (set ahead, then
// mended): the next summary would wait until the clock caught up with it,
// a year for a clock a year ahead. Said, and the period counted from now.
void clock_back(SummaryGuard &g, time_t now) {
    if (g.last > now) {
        say_warning("%s: the last summary went out at %s, later than now: the clock went back; "
                    "the summary's period begins now",
                    g.path.c_str(), local_time(g.last, "%Y-%m-%d %H:%M:%S").c_str());
        g.last = now;
    } else if (g.last == 0 && g.start > now) {
        // Started while the clock was ahead: the same wait, from the start.
        say_warning("summary: the guard started at %s, later than now: the clock went back; the "
                    "summary's period begins now",
                    local_time(g.start, "%Y-%m-%d %H:%M:%S").c_str());
        g.start = now;
    }
}

} // namespace

void summary_guard_start(SummaryGuard &g, time_t now) {
    g.start = now;
    g.record = summary_begin(now);
    if (g.settings.period == SUMMARY_OFF)
        return;
    std::string error;
    if (summary_load(g.path.c_str(), g.last, error) == 2)
        say_warning("%s; the summary's period begins now", error.c_str());
    if (g.last > now) {
        clock_back(g, now);
        g.last = 0; // the period begins at the start, which is now
    }
}

bool summary_guard_turn(
    SummaryGuard &g, time_t now,
    const std::function<void(const std::string &text, const char *subject)> &mail) {
    if (g.settings.period != SUMMARY_OFF)
        clock_back(g, now);
    if (!summary_due(g.settings, g.last, g.start, now))
        return false;
    mail(summary_text(g.record, g.settings, g.last, g.start, now, g.kitchen, g.host),
         summary_subject(g.settings));
    g.last = now;
    std::string error;
    if (summary_save(g.path.c_str(), now, error) != 0)
        say_warning("%s; after a restart this summary may come once more", error.c_str());
    g.record = summary_begin(now);
    return true;
}

long summary_guard_next_ms(const SummaryGuard &g, time_t now) {
    if (g.settings.period == SUMMARY_OFF)
        return -1;
    time_t next = summary_next(g.settings, g.last != 0 ? g.last : g.start);
    if (next == time_t(-1)) // no such time in the next days: look again tomorrow
        return 86400L * 1000;
    if (next <= now)
        return 0;
    // Capped before multiplying: three days ahead gives 86400000.
    return std::min(long(next - now), 86400L) * 1000;
}
