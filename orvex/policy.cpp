// policy: the all-clear mails and the hourly limit of danger mails.
#include "orvex/policy.h"

#include "orvex/link.h"

#include <cmath>
#include <cstdio>

const char all_clear_subject[] = "厨房恢复正常";

using std::chrono::seconds;

namespace {

// Whether the report at p.now comes after a gap that shows nothing: none
// heard yet, a lost link, or no report for the clear time.
bool after_gap(const Policy &p) {
    return !p.heard || p.now - p.last_report >= seconds(p.settings.danger_clear_seconds);
}

// The hold of danger mails ends: said with its count, which is then told.
void end_hold(Policy &p, const Actions &act) {
    if (p.held > 0)
        log_line(act, "danger mails held back: %d since %s\n", p.held,
                 local_time(p.held_since, "%H:%M").c_str());
    p.held = 0;
}

} // namespace

bool policy_reading(Policy &p, int i, const PolicyReading &r, const CONF &conf,
                    const Actions &act) {
    if (!p.settings.all_clear)
        return false;
    Policy::Watch &w = p.quantity[i];
    if (r.mails > 0) {
        w.mailed = true;
        w.below = 0;
        return false;
    }
    if (after_gap(p))
        w.below = 0; // the readings before the gap tell nothing of the time in it
    if (std::isnan(r.value))
        return false; // it counts neither way, as in the threshold rule
    if (r.value >= float(r.threshold)) {
        w.below = 0;
        return false;
    }
    if (++w.below < p.settings.all_clear_readings || !w.mailed)
        return false;
    char value[64];
    snprintf(value, sizeof value, r.number, double(r.value));
    std::string text = std::string(r.name) +
                       " is back below its threshold: " + std::to_string(w.below) +
                       " readings in a row under " + std::to_string(r.threshold) + r.unit +
                       ", the last one " + value + r.unit + ".";
    w.mailed = false;
    w.below = 0;
    act.mail(conf.mail, text, all_clear_subject, Alert::all_clear);
    return true;
}

bool policy_danger_mail(Policy &p, const CONF &conf, const std::string &line, const Actions &act) {
    int limit = p.settings.danger_mails_per_hour;
    std::string text = line;
    if (limit > 0) {
        while (!p.danger_sent.empty() && p.now - p.danger_sent.front() >= seconds(3600))
            p.danger_sent.pop_front();
        if (int(p.danger_sent.size()) >= limit) {
            if (p.held++ == 0) {
                // Said once each time the limit starts to bite, in the log
                // with the mails; the count follows when the hold ends.
                p.held_since = p.wall;
                log_line(act, "danger mails held back: %d mailed in the last hour, the limit\n",
                         limit);
            }
            return false;
        }
        if (p.held > 0)
            text += " ... and " + std::to_string(p.held) + " more danger reports since " +
                    local_time(p.held_since, "%H:%M");
        end_hold(p, act);
        p.danger_sent.push_back(p.now);
    }
    act.mail(conf.mail, text, alarm_subject, Alert::danger);
    p.danger_mailed = true;
    return true;
}

void policy_danger_seen(Policy &p) {
    p.danger_last = p.now;
    p.danger_last_wall = p.wall;
}

void policy_report(Policy &p, const CONF &conf, const Actions &act) {
    if (after_gap(p))
        p.heard_since = p.now;
    p.heard = true;
    p.last_report = p.now;
    // Clear once the node has been heard, without danger, for the whole time.
    auto clear = seconds(p.settings.danger_clear_seconds);
    if (!p.settings.all_clear || !p.danger_mailed || p.now < p.danger_last + clear ||
        p.now < p.heard_since + clear)
        return;
    p.danger_mailed = false;
    std::string text = "No danger report for " + std::to_string(p.settings.danger_clear_seconds) +
                       " s; the last one came at " +
                       local_time(p.danger_last_wall, "%Y-%m-%d %H:%M:%S") + ".";
    if (p.held > 0)
        text += " " + std::to_string(p.held) + " danger reports since " +
                local_time(p.held_since, "%H:%M") + " were not mailed (the hourly limit).";
    // The all clear has told the count: the next fire starts from nought.
    end_hold(p, act);
    act.mail(conf.mail, text, all_clear_subject, Alert::all_clear);
}

void policy_link_lost(Policy &p) {
    p.heard = false;
    for (Policy::Watch &w : p.quantity)
        w.below = 0;
}
