// fate: pigeon's report lines, what the guard makes of them, and the passes.
#include "orvex/fate.h"

#include "orvex/logfile.h"
#include "orvex/status.h"
#include "orvex/watch.h"
#include "say/say.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

// Turns pigeon's report lines into one record of what became of the mails, and decides when the
// next delivery pass runs. fate_line takes a line apart, updates the shared record f and passes
// the news to the waiter stored under the mail's id. Its left lines, a start, a reload and a
// failed pass all go through schedule, whose result is read with fate_pass_due and fate_next_ms. A
// pass must be announced with fate_pass_started and closed with fate_pass_ended, since none is due
// while one runs. The state is held in plain variables without a lock, so calls must not overlap.
std::function<void(bool refused, const std::string &text)> mail_refused_hook;

namespace {

using steady = std::chrono::steady_clock;

MailFates f;

// The delivery pass: due (and whether whatever the back-off), or under way.
bool pass_due = false, pass_forced = false, pass_running = false;
// Means something only while pass_due is set. It is on the steady clock, so setting the wall clock
// neither hurries nor delays a pass.
steady::time_point pass_at;
// A pass that ended without a word is tried again after this long.
const int pass_retry_seconds = 60;
// While pigeon says another pass runs: look again after this long.
const int pass_busy_seconds = 5;
bool pass_trouble_said = false; // a pass that ended badly was said, none ended well since

// Who waits for which mail (the test's), with what was refused of it so
// far. A few at most: one test at a time, each waits its minute or so.
struct Waiter {
    std::string id;
    MailWaiter tell;
    // Grows with each refused recipient and is read when the mail's delivered line comes.
    std::string refused;
};
std::vector<Waiter> waiters;
const size_t waiters_max = 16;

time_t held_said = 0;     // when the held account was said last
std::string refusal_said; // the refusal said last (a repeat is not said again)
const long held_repeat_seconds = 86400;

// The pointer goes into the vector, so it is good only until a waiter is added or erased.
Waiter *waiter_of(const std::string &id) {
    for (Waiter &w : waiters)
        if (w.id == id)
            return &w;
    return nullptr;
}

void tell(const std::string &id, bool final, bool ok, const std::string &said) {
    Waiter *w = waiter_of(id);
    if (w == nullptr)
        return;
    // Copied out first, because the erase destroys the Waiter and leaves w pointing at another
    // element or past the end. Calling the copy last also lets the callback change the list.
    MailWaiter fn = w->tell;
    if (final)
        waiters.erase(waiters.begin() + (w - waiters.data()));
    if (fn)
        fn(MailNews{final, ok, said});
}

// "word rest..." split at the first blank.
std::string take_word(std::string &rest) {
    // Without a blank the whole text is the word and rest becomes empty: "left 3 120" gives "left"
    // and "3 120", and "3" gives "3" and "".
    size_t sp = rest.find(' ');
    std::string w = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    return w;
}

// From 120 s on, rounded to the nearest minute: 119 gives "119 s", 150 gives (150 + 30) / 60 = "3
// min".
std::string in_seconds(long s) {
    return s < 120 ? std::to_string(s) + " s" : std::to_string((s + 30) / 60) + " min";
}

// A delivered mail proves that the server takes mail again, so it ends a waiting or held state. In
// the clear state nothing is said.
void episode_over(const Now &now, const std::string &answer) {
    if (f.state == MailFates::clear)
        return;
    bool was_held = f.state == MailFates::held;
    // Negative when the wall clock was set back during the episode; it is then said as 0.
    long lasted = long(now.wall - f.since);
    say_info("mail: %s takes the mails again after %ld s: %s", f.server.c_str(),
             lasted < 0 ? 0 : lasted, answer.c_str());
    if (was_held) {
        logfile_printf("mail no longer held: %s took a mail\n", f.server.c_str());
        if (mail_refused_hook)
            mail_refused_hook(false,
                              "mail goes out again: " + f.server + " took a mail (" + answer + ")");
    }
    f.state = MailFates::clear;
    f.said.clear();
    f.since = now.wall;
    f.next_try = 0;
}

void set_state(MailFates::State state, const std::string &why, long seconds, const Now &now) {
    // A new reason counts as a change only while held. A waiting state whose reason varies from
    // try to try is said once, though f.said follows each reason.
    bool changed = f.state != state || (state == MailFates::held && f.said != why);
    // A held account with a new reason keeps its start, so the length said at the end covers the
    // whole episode.
    if (f.state != state)
        f.since = now.wall;
    f.state = state;
    f.said = why;
    f.next_try = now.wall + seconds;
    if (state == MailFates::held) {
        // A refused account needs a person: said at once, and once a day
        // while it lasts, on every channel that can still reach one.
        bool again = !changed && now.wall - held_said >= held_repeat_seconds;
        // The daily repeat goes to the journal alone; the log file and the hook hear only of
        // changes. The same reason one hour later is silent, and after 86400 s it is said again.
        if (changed || again) {
            // A changed password needs the restart: systemd gives the
            // credential anew only to a new start, not on a reload.
            say_warning("mail: HELD: %s; the mails wait on disk, tried again every %s and at "
                        "once after systemctl restart orvex (a changed password) or reload "
                        "(orvex.conf)",
                        why.c_str(), in_seconds(pass_backoff_max_seconds).c_str());
            held_said = now.wall;
        }
        if (changed) {
            logfile_printf("mail held: %s\n", why.c_str());
            if (mail_refused_hook)
                mail_refused_hook(true, "mail is refused: " + why +
                                            "; the mails wait on disk until it is mended");
        }
    } else if (changed) {
        say_warning("mail: %s; the mails wait on disk, tried again in %s", why.c_str(),
                    in_seconds(seconds).c_str());
    }
}

// The earliest request wins: with a pass due in 60 s, a request for 300 s leaves it at 60. Forced
// sticks until the pass starts, so a later unforced request cannot weaken a reload.
void schedule(steady::time_point at, bool forced) {
    if (!pass_due || at < pass_at)
        pass_at = at;
    pass_due = true;
    pass_forced = pass_forced || forced;
}

} // namespace

const MailFates &mail_fates() { return f; }
bool mail_held() { return f.state == MailFates::held; }

// pass_at may keep its old value, since schedule overwrites it while no pass is due. The hook
// stays as set.
void fate_reset() {
    f = MailFates();
    pass_due = pass_forced = pass_running = pass_trouble_said = false;
    waiters.clear();
    held_said = 0;
    refusal_said.clear();
}

void fate_start(const Options &options, const Now &now) {
    fate_reset();
    f.confirmed = options.mail.on;
    f.server = options.mail.host;
    f.since = now.wall;
    // Whatever a guard before this one left in the spool goes now.
    if (f.confirmed)
        schedule(now.steady, true);
}

FateLine fate_line(const std::string &line, MailWaiter *waiter, const Now &now) {
    std::string rest = line;
    std::string kind = take_word(rest);
    if (kind == "handed") {
        f.delivered++;
        f.last_at = now.wall;
        // Sendmail gives no server answer, so an older one must not stand beside this mail's time.
        f.answer.clear();
        watch_delivery(f, "handed");
        if (waiter != nullptr && *waiter) {
            (*waiter)(MailNews{true, true, "handed to sendmail (delivery not confirmed)"});
            *waiter = nullptr;
        }
        return FateLine::handed;
    }
    if (kind == "left") {
        std::string count = take_word(rest);
        // A "left 3 120" line means three mails and a next try in 120 s. A negative time is
        // replaced by pass_busy_seconds, so "left 3 -1" looks again after 5 s.
        long n = atol(count.c_str()), seconds = atol(rest.c_str());
        f.waiting = int(std::max(0L, n));
        if (n <= 0) {
            if (f.state != MailFates::clear)
                say_info("mail: no mail waits any longer");
            f.state = MailFates::clear;
            f.said.clear();
            f.next_try = 0;
            // A reload that came while this pass ran has set pass_forced, and its pass must still
            // run; an unforced one has nothing left to do.
            if (!pass_forced)
                pass_due = false;
        } else {
            long s = seconds < 0 ? pass_busy_seconds : seconds;
            schedule(now.steady + std::chrono::seconds(s), false);
        }
        watch_delivery(f, "left");
        return FateLine::left;
    }
    // For the kinds below the second word is the mail's id, except in a full line, where it is the
    // spool's bound.
    std::string id = take_word(rest);
    if (kind == "queued") {
        if (waiter != nullptr && *waiter) {
            // The list stays bounded by giving up its oldest entry; later lines for that mail then
            // find no waiter.
            if (waiters.size() >= waiters_max)
                waiters.erase(waiters.begin());
            // A moved-from function may hold anything, so the caller's is set to null afterwards.
            // That shows the caller that the waiter is now kept here under the id.
            waiters.push_back({id, std::move(*waiter), ""});
            *waiter = nullptr;
            tell(id, false, false, "queued, on its way to " + f.server);
        }
        return FateLine::queued;
    }
    if (kind == "delivered") {
        std::string host = take_word(rest);
        f.delivered++;
        f.last_at = now.wall;
        f.answer = rest;
        episode_over(now, rest);
        watch_delivery(f, "delivered");
        if (id == "-") { // sent straight, the spool unable to take it
            if (waiter != nullptr && *waiter) {
                (*waiter)(MailNews{true, true, "accepted by " + host + ": " + rest});
                *waiter = nullptr;
            }
            return FateLine::handed;
        }
        Waiter *w = waiter_of(id);
        // Copied before tell erases the waiter. A mail accepted for some recipients and refused
        // for others ends with ok false, and the text names both.
        std::string refused = w != nullptr ? w->refused : "";
        tell(id, true, refused.empty(),
             "accepted by " + host + ": " + rest + (refused.empty() ? "" : "; " + refused));
    } else if (kind == "waiting" || kind == "held") {
        long seconds = atol(take_word(rest).c_str());
        bool held = kind == "held";
        // The state is one for all mails, while the news below goes only to the waiter of this
        // mail. Held is final for that waiter; waiting keeps it listed for the next line.
        set_state(held ? MailFates::held : MailFates::waiting_state, rest, seconds, now);
        watch_delivery(f, kind.c_str());
        if (held)
            tell(id, true, false,
                 "HELD: " + rest + "; the test mail waits on disk with the others");
        else
            tell(id, false, false, rest + "; trying again in " + in_seconds(seconds));
    } else if (kind == "refused") {
        std::string address = take_word(rest);
        f.refused++;
        // An address of "-" means the whole message was refused, which is final. With a real
        // address only that recipient is lost, so the text is gathered in the waiter until the
        // delivered line.
        f.refusal = address == "-" ? rest : address + ": " + rest;
        // Only the journal skips a refusal equal to the last one said; the counter, the log file
        // and the watch stream get each one.
        if (f.refusal != refusal_said) {
            say_error("mail: %s%s",
                      address == "-" ? "" : (f.server + " refused " + address + ": ").c_str(),
                      rest.c_str());
            refusal_said = f.refusal;
        }
        logfile_printf("mail refused: %s\n", f.refusal.c_str());
        watch_delivery(f, "refused");
        if (address == "-") {
            tell(id, true, false, "refused: " + rest);
        } else if (Waiter *w = waiter_of(id)) {
            w->refused += (w->refused.empty() ? "refused for " : ", ") + address + ": " + rest;
        }
    } else if (kind == "recovered") {
        say_warning("mail: spool: mail %s: %s", id.c_str(), rest.c_str());
    } else if (kind == "dropped") {
        f.dropped++;
        tell(id, true, false, "dropped: " + rest);
    } else if (kind == "full") {
        say_warning("mail: the spool holds %s mails at most: mails are dropped from the middle "
                    "of the oldest episode, the first alert of each episode and the newest stay",
                    id.c_str());
    }
    return FateLine::other;
}

// A pass that said left has already set the next time through fate_line, so only a silent one is
// scheduled here. An earlier time already due is kept.
void fate_pass_ended(int status, bool said_left, const Now &now) {
    pass_running = false;
    if (said_left) {
        pass_trouble_said = false;
        return;
    }
    // Said once until a pass ends well again: a pigeon that keeps failing
    // would otherwise be said every minute.
    if (!pass_trouble_said)
        say_error("mail: the delivery pass (pigeon -q) %s without saying what is left; tried "
                  "again every %d s",
                  status == fate_not_started ? "could not be started"
                  : status < 0               ? "was killed at its time-out"
                               : ("ended with status " + std::to_string(status)).c_str(),
                  pass_retry_seconds);
    pass_trouble_said = true;
    schedule(now.steady + std::chrono::seconds(pass_retry_seconds), false);
}

void fate_handed(const Now &now) {
    f.delivered++;
    f.last_at = now.wall;
    watch_delivery(f, "handed");
}

// During a running pass the request is only noted; it comes due once fate_pass_ended clears
// pass_running.
void fate_reload(const Now &now) {
    if (f.confirmed)
        schedule(now.steady, true);
}

// Changes nothing, so it may be asked repeatedly. The caller must take forced from here before
// fate_pass_started clears it.
bool fate_pass_due(steady::time_point now, bool &forced) {
    forced = pass_forced;
    return f.confirmed && pass_due && !pass_running && now >= pass_at;
}

int fate_next_ms(steady::time_point now) {
    if (!f.confirmed || !pass_due || pass_running)
        return -1;
    // Rounded up, so that a loop sleeping this long does not wake just before pass_at and find
    // nothing due: 0.4 ms left gives 1. An overdue pass gives 0, and the one-day cap keeps the
    // value within an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(pass_at - now).count();
    return int(std::clamp<long long>(left, 0, 86400000));
}

void fate_pass_started() {
    pass_running = true;
    // Cleared at the start and not at the end, so that whatever is scheduled while the pass runs
    // survives it.
    pass_due = pass_forced = false;
}

nlohmann::json fate_json() {
    // A time of 0 stands for not known and becomes null, not a date in 1970.
    auto when = [](time_t t) {
        return t == 0 ? nlohmann::json(nullptr)
                      : nlohmann::json(local_time(t, "%Y-%m-%dT%H:%M:%S%z"));
    };
    const char *state = f.state == MailFates::held            ? "held"
                        : f.state == MailFates::waiting_state ? "waiting"
                                                              : "clear";
    nlohmann::json j = {
        {"confirmed", f.confirmed},
        {"server", f.server.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.server)},
        {"delivered", f.delivered},
        {"last", when(f.last_at)},
        {"answer", f.answer},
        {"waiting", f.waiting},
        {"state", state},
        {"said", f.said},
        {"since", when(f.since)},
        {"next_try", when(f.state == MailFates::clear ? 0 : f.next_try)},
        {"refused", f.refused},
        {"refusal", f.refusal},
        {"dropped", f.dropped}};
    return j;
}
