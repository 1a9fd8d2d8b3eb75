// summary_guard: the summary mail in the running guard, its clock given.
#include "orvex/summary.h"

#include "say/say.h"

#include <algorithm>

// Runs the summary mail for the loop: the start loads the last mail's time, each turn mails when
// one is due, and the wait is derived from the same time. Settings and path must be filled in
// before the start.
void summary_guard_start(SummaryGuard &g, time_t now) {
    g.start = now;
    g.record = summary_begin(now);
    if (g.settings.period == SUMMARY_OFF)
        return;
    std::string error;
    if (summary_load(g.path.c_str(), g.last, error) == 2)
        say_warning("%s; the summary's period begins now", error.c_str());
}

bool summary_guard_turn(
    SummaryGuard &g, time_t now,
    const std::function<void(const std::string &text, const char *subject)> &mail) {
    if (!summary_due(g.settings, g.last, g.start, now))
        return false;
    // Built before `last` and the record are replaced below, as the text needs the old period.
    mail(summary_text(g.record, g.settings, g.last, g.start, now, g.kitchen, g.host),
         summary_subject(g.settings));
    // Moves on even if the save fails, so the next turn does not mail again.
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
