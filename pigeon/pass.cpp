// pass: the spool's mails to the server, oldest first, each marked on disk
// before the next is tried.
#include "pigeon/pigeon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

enum class SweepEnd {
    done,    // every mail there was tried and none is to wait
    stopped, // the server is away or refuses: the rest wait for the next try
    resting, // the back-off of an earlier pass is not over
    out_of_time,
};

struct Pass {
    Pass(const PassSettings &settings, const Report &to) : p(settings), r(to) {}
    const PassSettings &p;
    const Report &r;
    Spool sp;
    SmtpSession smtp;
    bool smtp_started = false;
    bool password_read = false;
    std::string password, password_problem;
    Clock::time_point started = Clock::now();
    std::string mine; // the mail `pigeon -r` queued ("": none)
    int mine_exit = PIGEON_FAILED;
    bool mine_seen = false;
};

std::string in_seconds(long s) {
    if (s < 120)
        return std::to_string(s) + " s";
    return std::to_string((s + 30) / 60) + " min";
}

std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

bool resting(const SpoolState &st, time_t now) {
    // A next try further ahead than any back-off is a clock set back since:
    // the mails are due now.
    return st.cls != SpoolState::clear && st.next > now &&
           st.next <= now + pass_backoff_max_seconds;
}

long seconds_to(const SpoolState &st, time_t now) {
    return resting(st, now) ? long(st.next - now) : 0;
}

void say_left(Pass &ps, bool pass_under_way = false) {
    SpoolSize size = spool_size(ps.sp);
    SpoolState st = spool_state(ps.sp);
    long next = size.mails == 0 || pass_under_way ? -1 : seconds_to(st, time(nullptr));
    report(ps.r, "left " + std::to_string(size.mails) + " " + std::to_string(next), 6, "");
}

// Our own mail's verdict, for `pigeon -r`'s exit status.
void mine(Pass &ps, const std::string &id, int exit) {
    if (id == ps.mine && !ps.mine_seen) {
        ps.mine_exit = exit;
        ps.mine_seen = true;
    }
}

// A mail's try up to the message's end; then the wait for the answer to it.
int transfer_ms(const PassSettings &p) { return std::clamp(p.timeout_ms / 3, 300, 20000); }
int end_reply_ms(const PassSettings &p) { return pigeon_end_reply_ms(p.timeout_ms); }

bool out_of_time(const Pass &ps) {
    return Clock::now() - ps.started >= std::chrono::milliseconds(ps.p.timeout_ms / 2);
}

// The server did not deliver: every mail waits, paced by the back-off.
void wait_all(Pass &ps, SpoolState &st, const std::string &id, MailFate fate,
              const std::string &why) {
    time_t now = time(nullptr);
    st.failures++;
    bool held = fate == MailFate::held;
    st.cls = held ? SpoolState::held : SpoolState::waiting;
    int s = held ? pass_backoff_max_seconds : pass_backoff_seconds(st.failures);
    st.next = now + s;
    st.why = why;
    spool_set_state(ps.sp, st);
    int waiting = spool_size(ps.sp).mails;
    if (held)
        report(ps.r, "held " + id + " " + std::to_string(s) + " " + why, 3,
               "HELD: " + why + "; " + std::to_string(waiting) +
                   (waiting == 1 ? " mail waits" : " mails wait") + " on disk, tried again in " +
                   in_seconds(s) + " (or now: pigeon -q --now)");
    else
        report(ps.r, "waiting " + id + " " + std::to_string(s) + " " + why, 4,
               why + "; " + std::to_string(waiting) +
                   (waiting == 1 ? " mail waits" : " mails wait") + ", tried again in " +
                   in_seconds(s));
    mine(ps, id, held ? PIGEON_HELD : PIGEON_FAILED);
    // The mails behind ours wait with it.
    if (!ps.mine.empty() && !ps.mine_seen)
        mine(ps, ps.mine, held ? PIGEON_HELD : PIGEON_FAILED);
}

// Under the lock: what killed pigeons left, and the bound.
SpoolState tidy(Pass &ps) {
    for (const SpoolRecovery &rec : spool_recover(ps.sp))
        report(ps.r, "recovered " + rec.id + " " + rec.what, 4,
               "spool: mail " + rec.id + ": " + rec.what);
    SpoolState st = spool_state(ps.sp);
    int firsts = 0;
    std::vector<std::string> dropped =
        spool_bound(ps.sp, ps.p.spool_max, spool_max_bytes, PIGEON_EPISODE_SECONDS, &firsts);
    if (!dropped.empty() && !st.full) {
        st.full = true;
        spool_set_state(ps.sp, st);
        report(ps.r,
               "full " + std::to_string(ps.p.spool_max) + " " + std::to_string(spool_max_bytes), 4,
               "the spool holds " + std::to_string(ps.p.spool_max) + " mails or " +
                   std::to_string(spool_max_bytes >> 20) +
                   " MiB at most: mails are dropped from the middle of the oldest episode, the "
                   "first alert of each episode and the newest stay");
    }
    if (firsts > 0)
        report(ps.r, "", 4,
               "the spool cannot hold the first alert of every episode: the first " +
                   std::to_string(firsts) + (firsts == 1 ? " alert" : " alerts") +
                   " of the oldest episodes dropped, the newest episodes' kept");
    for (const std::string &id : dropped)
        report(ps.r, "dropped " + id + " the spool is full", 4, "");
    return st;
}

SweepEnd sweep(Pass &ps, bool now) {
    SpoolState st = tidy(ps);
    std::vector<std::string> ids = spool_ids(ps.sp);
    if (ids.empty()) {
        if (st.cls != SpoolState::clear || st.full)
            spool_set_state(ps.sp, SpoolState());
        return SweepEnd::done;
    }
    if (!now && resting(st, time(nullptr)))
        return SweepEnd::resting;
    if (!ps.p.problem.empty()) {
        wait_all(ps, st, ids[0], MailFate::held, ps.p.problem);
        return SweepEnd::stopped;
    }
    if (!ps.p.mail.user.empty() && !ps.password_read) {
        ps.password_problem = mail_password(ps.p.mail, ps.password);
        ps.password_read = true;
    }
    if (!ps.password_problem.empty()) {
        wait_all(ps, st, ids[0], MailFate::held, ps.password_problem);
        return SweepEnd::stopped;
    }
    std::string problem;
    if (!ps.smtp_started && !smtp_start(ps.smtp, problem)) {
        wait_all(ps, st, ids[0], MailFate::waiting, problem);
        return SweepEnd::stopped;
    }
    ps.smtp_started = true;
    const std::string &host = ps.p.mail.host;
    std::string ehlo = valid_host_name(ps.p.host) ? ps.p.host : "localhost";
    for (const std::string &id : ids) {
        if (out_of_time(ps))
            return SweepEnd::out_of_time;
        SpoolEntry e;
        if (!spool_read(ps.sp, id, e).empty())
            continue; // gone meanwhile, or moved aside by the next recovery
        SmtpTry t;
        smtp_send(ps.smtp, ps.p.mail, ps.password, ehlo, e, transfer_ms(ps.p), end_reply_ms(ps.p),
                  t);
        MailOutcome o = smtp_outcome(t, e.to, host, e.from);
        for (const auto &[address, answer] : o.refused)
            report(ps.r, "refused " + id + " " + address + " " + answer, 3,
                   host + " refused " + address + " for mail " + id + ": " + answer);
        bool some_refused = !o.refused.empty();
        switch (o.fate) {
        case MailFate::delivered:
            // Marked on disk before the next mail is tried: a pigeon killed
            // after the server's answer and before this line is the one
            // window in which a mail can go twice.
            if (o.later.empty())
                spool_delivered(ps.sp, id);
            else {
                e.to = o.later;
                spool_rewrite(ps.sp, e);
            }
            report(ps.r, "delivered " + id + " " + host + " " + o.answer, 6,
                   host + " accepted mail " + id + " for " + joined(o.accepted) + ": " + o.answer);
            mine(ps, id, some_refused ? PIGEON_REFUSED : PIGEON_SENT);
            if (!o.later.empty()) {
                wait_all(ps, st, id, MailFate::waiting, o.why);
                return SweepEnd::stopped;
            }
            st = SpoolState{SpoolState::clear, 0, 0, st.full, ""};
            break;
        case MailFate::refused:
            spool_refused(ps.sp, id);
            if (!o.answer.empty() || o.refused.empty())
                report(ps.r, "refused " + id + " - " + o.why, 3,
                       o.why + " (mail " + id + ", kept as refused, never sent again)");
            mine(ps, id, PIGEON_REFUSED);
            st = SpoolState{SpoolState::clear, 0, 0, st.full, ""};
            break;
        case MailFate::waiting:
        case MailFate::held:
            if (some_refused) {
                e.to = o.later;
                spool_rewrite(ps.sp, e);
            }
            wait_all(ps, st, id, o.fate, o.why);
            return SweepEnd::stopped;
        }
        spool_set_state(ps.sp, st);
    }
    return SweepEnd::done;
}

// Sweeps while the lock is ours. A mail queued while a sweep ran found the
// lock taken and left it to us: once the lock is let go, the folder is
// looked at again, and a mail there is swept by us or by whoever took the
// lock meanwhile (who looks after taking it).
SweepEnd sweeps(Pass &ps, bool now) {
    SweepEnd end;
    for (;;) {
        end = sweep(ps, now);
        spool_unlock(ps.sp);
        if (end != SweepEnd::done || spool_ids(ps.sp).empty() || !spool_lock(ps.sp, 0))
            break;
        now = false;
    }
    if (ps.smtp_started)
        smtp_end(ps.smtp);
    return end;
}

// The spool cannot take the mail (the disk full, the folder not ours): one
// try straight to the server, said, so that the alert is not lost unsaid.
int send_unqueued(Pass &ps, SpoolEntry &e, const std::string &why) {
    report(ps.r, "", 3, "the spool cannot take the mail: " + why + "; trying it once at once");
    std::string problem = ps.p.problem;
    if (problem.empty() && !ps.p.mail.user.empty())
        problem = mail_password(ps.p.mail, ps.password);
    if (problem.empty() && !smtp_start(ps.smtp, problem))
        problem = "libcurl cannot be set up";
    if (!problem.empty()) {
        report(ps.r, "", 3, "the mail is not sent: " + problem);
        return PIGEON_CANNOT_QUEUE;
    }
    SmtpTry t;
    std::string ehlo = valid_host_name(ps.p.host) ? ps.p.host : "localhost";
    smtp_send(ps.smtp, ps.p.mail, ps.password, ehlo, e, transfer_ms(ps.p), end_reply_ms(ps.p), t);
    smtp_end(ps.smtp);
    MailOutcome o = smtp_outcome(t, e.to, ps.p.mail.host, e.from);
    if (o.fate != MailFate::delivered) {
        report(ps.r, "", 3, "the mail is not sent: " + o.why);
        return PIGEON_CANNOT_QUEUE;
    }
    report(ps.r, "delivered - " + ps.p.mail.host + " " + o.answer, 6,
           ps.p.mail.host + " accepted the mail: " + o.answer);
    return o.refused.empty() ? PIGEON_SENT : PIGEON_REFUSED;
}

} // namespace

int pass_backoff_seconds(int failures) {
    int s = 5;
    for (int i = 1; i < failures && s < pass_backoff_max_seconds; i++)
        s *= 2;
    return std::min(s, pass_backoff_max_seconds);
}

int pass_queue_and_send(const PassSettings &p, SpoolEntry &e, const Report &r) {
    Pass ps(p, r);
    std::string problem = spool_open(spool_name, ps.sp);
    if (problem.empty())
        problem = spool_queue(ps.sp, e);
    if (!problem.empty()) {
        int exit = send_unqueued(ps, e, problem);
        spool_close(ps.sp);
        return exit;
    }
    report(r, "queued " + e.id, 6, "queued mail " + e.id + " for " + joined(e.to));
    ps.mine = e.id;
    SpoolState st = spool_state(ps.sp);
    time_t now = time(nullptr);
    if (resting(st, now)) {
        // The server is being let rest: the mail waits with the others
        // rather than knocking again.
        long s = seconds_to(st, now);
        bool held = st.cls == SpoolState::held;
        report(r,
               std::string(held ? "held " : "waiting ") + e.id + " " + std::to_string(s) + " " +
                   st.why,
               held ? 3 : 4,
               std::string(held ? "HELD: " : "") + st.why + "; mail " + e.id +
                   " waits on disk, tried again in " + in_seconds(s));
        // The bound holds while the server rests too.
        if (spool_lock(ps.sp, 0)) {
            tidy(ps);
            spool_unlock(ps.sp);
        }
        say_left(ps);
        spool_close(ps.sp);
        return held ? PIGEON_HELD : PIGEON_FAILED;
    }
    if (!spool_lock(ps.sp, 0)) {
        report(r, "busy", 6, "a delivery pass under way sends it");
        say_left(ps, true);
        spool_close(ps.sp);
        return PIGEON_FAILED;
    }
    SweepEnd end = sweeps(ps, false);
    if (!ps.mine_seen) {
        SpoolState now_st = spool_state(ps.sp);
        ps.mine_exit = now_st.cls == SpoolState::held ? PIGEON_HELD : PIGEON_FAILED;
        (void)end;
    }
    say_left(ps);
    spool_close(ps.sp);
    return ps.mine_exit;
}

int pass_run(const PassSettings &p, bool now, const Report &r) {
    Pass ps(p, r);
    std::string problem = spool_open(spool_name, ps.sp);
    if (!problem.empty()) {
        report(r, "", 3, "spool: " + problem);
        return PIGEON_CANNOT_QUEUE;
    }
    // The pass under way (a pigeon of an alert) ends within its time: wait.
    if (!spool_lock(ps.sp, p.timeout_ms / 2)) {
        report(r, "busy", 6, "another delivery pass is under way");
        say_left(ps, true);
        spool_close(ps.sp);
        return PIGEON_FAILED;
    }
    sweeps(ps, now);
    say_left(ps);
    SpoolSize size = spool_size(ps.sp);
    SpoolState st = spool_state(ps.sp);
    spool_close(ps.sp);
    if (size.mails == 0)
        return PIGEON_SENT;
    return st.cls == SpoolState::held ? PIGEON_HELD : PIGEON_FAILED;
}

int pass_list(const Report &r) {
    struct stat st;
    if (stat(spool_name, &st) != 0 && errno == ENOENT)
        return 0;
    Spool sp;
    std::string problem = spool_open(spool_name, sp);
    if (!problem.empty()) {
        report(r, "", 3, "spool: " + problem);
        return PIGEON_CANNOT_QUEUE;
    }
    std::string list = spool_list(sp);
    fputs(list.c_str(), stdout);
    spool_close(sp);
    return 0;
}
