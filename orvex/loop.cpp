// loop: the monitor's event loop. One poll() over named slots, its time-out
// the nearest deadline; then both clocks are read once, and each ready slot
// and each due deadline is handled at that time; no handler blocks. The
// loop owns the guard's state and wires its actions (daemon_actions) here,
// in one place.
#include "orvex/channels.h"
#include "orvex/fate.h"
#include "orvex/guard.h"
#include "orvex/hush.h"
#include "orvex/link.h"
#include "orvex/logfile.h"
#include "orvex/mail.h"
#include "orvex/notify.h"
#include "orvex/orvex.h"
#include "orvex/peers.h"
#include "orvex/policy.h"
#include "orvex/requests.h"
#include "orvex/rules.h"
#include "orvex/settings.h"
#include "orvex/status.h"
#include "orvex/watch.h"
#include "orvex/window.h"
#include "say/say.h"
#include "serial/serial.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The loop's descriptors, one slot each; a slot with nothing to watch holds
// fd -1, which poll() passes over.
enum Slot {
    SLOT_LINK,
    SLOT_TIMER,
    SLOT_HANGUP,
    SLOT_STATUS,
    SLOT_WATCH,
    SLOT_MAILS = SLOT_WATCH + watch_max,  // the commands and their report pipes (mail.h)
    SLOT_CONNS = SLOT_MAILS + mail_slots, // connections whose request line is coming
    SLOTS = SLOT_CONNS + status_conns_max
};

// The soonest of several waits in milliseconds, -1 meaning none.
int soonest(std::initializer_list<int> waits) {
    int best = -1;
    for (int w : waits)
        if (w >= 0)
            best = best < 0 ? w : std::min(best, w);
    return best;
}

// Returns whether the read took all the link had: less than a block.
bool read_link(LinkWatch &w, LineBuffer &rx, CONF &conf, DATA &data, const Actions &act,
               Policy *policy, short revents, const Now &now) {
    static char block[4096];
    int event = link_event(revents);
    if (event < 0) {
        link_lost(w, rx, strerror(errno), now);
        return true;
    }
    if (event == 0)
        return true;
    ssize_t n = serialRead(w.fd, block, sizeof block);
    if (n == 0)
        link_lost(w, rx, "end of file", now);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
        link_lost(w, rx, strerror(errno), now);
    else if (n > 0) {
        // Every line this read completed goes out in one write(2), before
        // anything else of the turn and before the next poll(); a mail
        // started meanwhile writes them first, then its command line.
        logfile_hold();
        int reports = receive_block(rx, block, size_t(n), conf, data, act, policy);
        logfile_flush();
        link_line_errors(w, rx, now);
        if (reports > 0)
            report_seen(w, conf, act, now);
    }
    return n < ssize_t(sizeof block);
}

// The signals the loop takes through its signalfd: SIGHUP reopens the log
// and tries every mail of the spool at once (systemctl reload, after the
// account is mended); SIGTERM (systemctl stop and restart) ends the guard,
// after the log has said which mails were still waiting, as SIGTERM itself
// would have.
void take_signals(int signals, const Options &options, const Now &now) {
    struct signalfd_siginfo info;
    bool hangup = false, stop = false;
    while (read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGTERM)
            stop = true;
        else
            hangup = true;
    }
    if (hangup) {
        logfile_reopen(options.log_file);
        fate_reload(now);
    }
    if (!stop)
        return;
    mail_stop();
    logfile_sync();
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    raise(SIGTERM);
    _exit(128 + SIGTERM); // not reached: SIGTERM ends it
}

// Which threshold mail of the hush a quantity's is (its first-alert flag
// tells), HUSH_OTHER for one without a threshold.
HushMail hush_mail(const Quantity &q) {
    return q.first_alert == &DATA::ds18b20_1st ? HUSH_ROOM
           : q.first_alert == &DATA::co_1st    ? HUSH_CO
           : q.first_alert == &DATA::co2_1st   ? HUSH_CO2
                                               : HUSH_OTHER;
}

// After the end of a hush, each quantity whose mail it held mails at its
// next trigger at once, as a first alert does.
void hush_rearm(const HushEnd &end, DATA &data) {
    if (!end.ended)
        return;
    for (const Quantity &q : quantities) {
        HushMail what = hush_mail(q);
        if (what != HUSH_OTHER && end.rearm[what])
            data.*q.first_alert = 1;
    }
}

// A hush that ran out: said in the log (`hush off` is said with its
// request's answer), and re-armed.
void hush_ended(const HushEnd &end, DATA &data) {
    if (end.ended && !end.line.empty())
        logfile_add(end.line.data(), end.line.size());
    hush_rearm(end, data);
}

// orvexctl test: the test alert on every channel configured, each channel's
// verdict collected in the run the connection waits on. The mail goes as
// any alert does (its command line logged, the kitchen's name in its
// subject) and counts once the server has taken it; the network channels
// are the bridge's: the test alert on the stream, marked as a test, and
// its verdict per channel back on the bridge's connection (status.cpp).
// MQTT's alert is marked as a test; the heartbeat pings now, what it would
// send now (its /fail while the guard is blind).
std::shared_ptr<TestRun> start_test(const CONF &conf, const Options &options, const char *subject,
                                    const std::string &text) {
    auto run = std::make_shared<TestRun>();
    run->channels.push_back({"mail", false, test_unanswered, false});
    run->waiting = 1;
    MailAction mail = kitchen_mail(
        [run](const std::string &to, const std::string &body, const char *named, Alert alert) {
            watch_alert(alert, nullptr, named, body);
            run->subject = named;
            run->text = body;
            send_mail_then(to, body, named, [run](const MailNews &news) {
                TestChannel &ch = run->channels[0];
                if (ch.done)
                    return;
                ch.said = news.said;
                if (!news.final)
                    return;
                ch.ok = news.ok;
                ch.done = true;
                run->waiting--;
            });
            return 0;
        },
        options.kitchen);
    mail(conf.mail, text, subject, Alert::test);
    bool bridge = watch_bridge_there();
    run->bridge_by = steady::now() + std::chrono::milliseconds(status_bridge_wait_ms);
    run->given_to = bridge ? watch_bridge_came() : 0;
    for (auto [name, on] : {std::pair<const char *, bool>{"mqtt", !options.mqtt.host.empty()},
                            {"push", !options.push.url.empty()},
                            {"heartbeat", !options.heartbeat.url.empty()}}) {
        if (!on)
            continue;
        // A bridge not there yet (the guard just started) is waited for
        // a little (status.cpp): it is given the test alert when it comes.
        run->channels.push_back(
            {name, false, bridge ? test_unanswered : "waiting for orvex-bridge", false});
        run->waiting++;
        run->bridge_waited = true;
    }
    // A channel turned off at the start took no test: the owner who asked
    // must hear that, not "every channel".
    if (options.push.url.empty() && !options.push.off.empty())
        run->channels.push_back({"push", false, "OFF, not sent: " + options.push.off});
    if (options.heartbeat.url.empty() && !options.heartbeat.off.empty())
        run->channels.push_back({"heartbeat", false, "OFF, not sent: " + options.heartbeat.off});
    return run;
}

// poll() over the slots that hold a descriptor only: poll() refuses more
// entries than the descriptor limit allows (EINVAL), empty ones included,
// and a guard run with a low `ulimit -n` must not go blind for it. The
// revents go back to their slots; an empty slot's stay 0.
int poll_slots(struct pollfd *slots, int n, int wait) {
    struct pollfd used[SLOTS];
    int at[SLOTS], k = 0;
    for (int i = 0; i < n; i++) {
        slots[i].revents = 0;
        if (slots[i].fd >= 0) {
            used[k] = slots[i];
            at[k++] = i;
        }
    }
    int ready = poll(used, nfds_t(k), wait);
    for (int j = 0; ready > 0 && j < k; j++)
        slots[at[j]].revents = used[j].revents;
    return ready;
}

// Both clocks, once per turn, right after poll(): every handler of the turn
// takes this time.
Now read_clocks() {
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    return {steady::now(), wall.tv_sec, wall.tv_nsec};
}

} // namespace

Actions daemon_actions(const Options &options, const Now *turn, Requests *requests,
                       Summary *summary) {
    Actions a;
    // Held while the loop processes a read: its lines go out in one write(2).
    a.log = [](const char *line) { logfile_add(line, strlen(line)); };
    // Every mail is also an alert on MQTT and a push message (each when it
    // is on); mails and their alerts say which kitchen, when there are
    // several. The push only queues: the network is the client's thread's.
    // A threshold's mail comes right after its reading (process_report
    // shows the reading, then asks the rule), so the kind last shown is the
    // quantity a threshold mail is about.
    auto shown = std::make_shared<const char *>(nullptr);
    a.mail = kitchen_mail(
        [shown](const std::string &to, const std::string &text, const char *subject, Alert alert) {
            send_mail(to, text, subject);
            watch_alert(alert, *shown, subject, person_text(text));
            return 0;
        },
        options.kitchen);
    if (summary != nullptr) {
        MailAction mail = a.mail;
        a.mail = [mail, summary, turn](const std::string &to, const std::string &text,
                                       const char *subject, Alert alert) {
            if (subject == alarm_subject)
                summary_alert(*summary, turn->wall, person_text(text));
            return mail(to, text, subject, alert);
        };
    }
    // What orvexctl status shows of the readings, on their way to MQTT, the
    // summary and the watch stream (watch.h); formatted only for a consumer
    // that is there: with none, a reading is formatted once, for the log.
    a.reading = [turn, summary, shown](const Kind &kind, float value) {
        *shown = kind.name;
        status_reading(kind, value, turn->wall);
        if (summary == nullptr && watch_subscribers() == 0)
            return;
        char text[64];
        kind_number(kind, value, text, sizeof text);
        if (summary != nullptr)
            summary_reading(*summary, kind.name, text);
        watch_reading(kind.name, text);
    };
    a.danger = [turn, summary] {
        status_danger(turn->wall);
        watch_danger();
        if (summary != nullptr)
            summary_danger(*summary, turn->wall);
    };
    a.link = [summary](bool up, time_t since) {
        if (summary != nullptr)
            summary_silence(*summary, since, !up);
    };
    a.lock = lock_mutex;
    a.unlock = unlock_mutex;
    if (requests != nullptr) {
        auto ask = [requests, turn](auto rule) {
            return [requests, turn, rule](const Kind &kind, float reading, float threshold) {
                HushMail what = HUSH_OTHER;
                for (const Quantity &q : quantities)
                    if (&q.kind == &kind)
                        what = hush_mail(q);
                std::string line;
                bool yes = rule(requests->hush, requests->hush_settings, what, reading, threshold,
                                turn->wall, line);
                if (!line.empty())
                    logfile_add(line.data(), line.size());
                return yes;
            };
        };
        a.hold = ask([](Hush &h, const HushSettings &s, HushMail what, double reading,
                        double threshold, time_t now, std::string &line) {
            return !hush_may_mail(h, s, what, reading, threshold, now, line);
        });
        a.release = ask(hush_release);
    }
    return a;
}

int loop(int fd, CONF &conf, DATA &data, const Options &options) {
    Now now = read_clocks();
    mail_turn(now);
    if (data.ds18b20_shm == nullptr)
        window_flags(data);
    if (timer_start(data, now.steady) != 0)
        exit(1);
    // The board's other guards: what this one shares with them (a heartbeat
    // check, an MQTT topic) is said now; the bridge asks again when its
    // MQTT connection is lost, to tell a take-over from a flaky link.
    char cwd[4096] = "";
    std::string own = peer_name(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
    const char *conf_name = getenv("ORVEX_CONF");
    Peer me = peer_of(options, conf_name != nullptr && *conf_name != '\0'
                                   ? conf_name
                                   : std::string(cwd) + "/orvex.conf");
    peers_join(guard_registry, own, me);
    channels_peer(guard_registry, own, me.mqtt);
    // SIGHUP and SIGTERM come through a signalfd: SIGHUP (blocked since
    // start-up, main.cpp) reopens the log, as a rotated or deleted log must
    // not be written on unseen; SIGTERM, blocked from here on, says the
    // mails it leaves unsent.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    sigset_t taken = term;
    sigaddset(&taken, SIGHUP);
    int hangup = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    StatusSlot status;
    status.listener = status_listen(status_socket);
    notify_ready();
    // The opt-in rules, when a user asked for one; else the specified ones alone.
    Policy policy;
    policy.settings = options.policy;
    Policy *rules =
        options.policy.all_clear || options.policy.danger_mails_per_hour > 0 ? &policy : nullptr;
    // What orvexctl test and hush ask, in memory only: a restart is never
    // hushed.
    Requests requests;
    requests.hush_settings.max_minutes = options.hush_max_minutes;
    requests.hush_settings.override = options.hush_override;
    requests.kitchen = options.kitchen;
    char host[256] = "";
    requests.host = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "localhost";
    std::shared_ptr<TestRun> test_run;
    // The heartbeat's word on the guard: what it sees, and its mail not held.
    auto seeing = [&](const LinkWatch &link) { return guard_sees(link) && !mail_held(); };
    requests.start_test = [&](const char *subject, const std::string &text) {
        test_run = start_test(conf, options, subject, text);
    };
    StatusRequests asked;
    asked.requests = &requests;
    asked.rearm = [&data](const HushEnd &end) { hush_rearm(end, data); };
    asked.last_test = [&test_run] { return std::move(test_run); };
    // The summary mail, when one is asked for: what the period saw, fed by
    // the actions, the link's changes and the mails that do not go out.
    SummaryGuard summary;
    summary.settings = options.summary;
    summary.kitchen = options.kitchen;
    summary.host = requests.host;
    summary_guard_start(summary, now.wall);
    bool summing = summary.settings.period != SUMMARY_OFF;
    if (summing)
        mail_unsent = [&summary, &now](const std::string &why) {
            summary_unsent(summary.record, now.wall, why);
        };
    // Every side effect of the guard, wired once; the readings take the
    // turn's time from `now`.
    const Actions act =
        daemon_actions(options, &now, &requests, summing ? &summary.record : nullptr);
    // What becomes of each mail (fate.h): a spool left from before goes at
    // once, and a refused account is said on the channels that still reach
    // a person.
    fate_start(options, now);
    // The alerts of a guard with a network channel wait for its bridge,
    // from the start: one that comes after it gets them.
    watch_keep_alerts(!options.mqtt.host.empty() || channels_wanted(options));
    mail_refused_hook = [&options](bool refused, const std::string &text) {
        channels_mail_refused(options, refused, text);
    };
    now = read_clocks();
    LinkWatch w = link_watch(fd, now);
    // An outage mailed before a restart is this guard's to end.
    w.state_file = silence_file;
    link_restore(w, now);
    if (w.silent)
        act.link(false, w.outage_wall);
    LineBuffer rx = {};
    bool poll_failing = false;
    for (;;) {
        struct pollfd slots[SLOTS];
        slots[SLOT_LINK] = {w.fd, POLLIN, 0};
        slots[SLOT_TIMER] = {timer_pidfd(), POLLIN, 0};
        slots[SLOT_HANGUP] = {hangup, POLLIN, 0};
        watch_pollfds(slots + SLOT_WATCH);
        mail_pollfds(slots + SLOT_MAILS);
        status_conn_pollfds(status, slots + SLOT_CONNS);
        // The waits are measured from a fresh reading: the turn before
        // may have taken its time.
        steady::time_point before = steady::now();
        // The readings of the turns before reach the disk on their deadline.
        logfile_sync_turn(before);
        slots[SLOT_STATUS] = {status_pollfd(status, before), POLLIN, 0};
        int wait =
            soonest({link_next_ms(w, options, before), mail_next_ms(before), timer_next_ms(before),
                     watchdog_ms(before), status_next_ms(status, before), watch_next_ms(before),
                     int(std::min(hush_next_ms(requests.hush, time(nullptr)), 86400000L)),
                     int(summary_guard_next_ms(summary, time(nullptr)))});
        wait = soonest({wait, logfile_sync_ms(before)});
        int ready = poll_slots(slots, SLOTS, wait);
        now = read_clocks();
        mail_turn(now);
        watch_turn(now);
        // Once per turn and only here: a loop stuck anywhere misses its ping.
        watchdog_ping(now.steady);
        if (ready < 0 && errno != EINTR) {
            if (!poll_failing)
                say_errno("poll");
            poll_failing = true;
            delay(1000); // never spin on a wait that fails
            continue;
        }
        poll_failing = false;
        policy.now = now.steady;
        policy.wall = now.wall;
        // Before the link's reports: a hush whose time has come holds none.
        hush_ended(hush_tick(requests.hush, now.wall), data);
        bool drained = true;
        if (ready > 0 && w.fd >= 0) {
            drained = read_link(w, rx, conf, data, act, rules, slots[SLOT_LINK].revents, now);
            if (w.fd < 0) {
                policy_link_lost(policy);
                if (summing)
                    summary_link(summary.record, now.wall, false, w.lost_reason);
            }
        }
        if (link_retry_due(w, now.steady)) {
            pid_t holder = 0;
            int reopened = claim_device(&holder);
            std::string why = reopened >= 0 ? ""
                              : errno == EAGAIN
                                  ? "another process holds it (pid " + std::to_string(holder) + ")"
                                  : strerror(errno);
            link_reopened(w, reopened, why, now);
            if (summing && w.fd >= 0)
                summary_link(summary.record, w.since_wall, true, "");
        }
        check_silence(w, conf, options, act, now);
        // A summary goes as any mail goes, without its alert on MQTT.
        summary_guard_turn(summary, now.wall, [&](const std::string &text, const char *subject) {
            kitchen_mail([](const std::string &to, const std::string &body, const char *named,
                            Alert) { return send_mail(to, body, named); },
                         options.kitchen)(conf.mail, text, subject, Alert::all_clear);
        });
        mail_collect(slots + SLOT_MAILS, now);
        timer_watch(ready > 0 && (slots[SLOT_TIMER].revents & POLLIN) != 0, data, now.steady);
        if (ready > 0 && (slots[SLOT_HANGUP].revents & POLLIN) != 0)
            take_signals(hangup, options, now);
        watch_follow(w.fd >= 0, w.silent, drained);
        if (ready > 0)
            watch_serve(slots + SLOT_WATCH);
        // Last, after the link: a flood of questions waits its turn.
        if ((ready > 0 && (slots[SLOT_STATUS].revents & POLLIN) != 0) || !status.conns.empty())
            status_serve(status, w, conf, options, now, &asked);
        // A bridge's tick, after the turn's requests (one that came in this
        // turn gets its first now), and after the link, the silence and the
        // log have had their turn: a guard that became blind in it says so
        // now. A held account is a guard that cannot tell anyone: its
        // watcher hears /fail while it lasts.
        watch_tick(seeing(w));
        // The hush as the watch stream shows it, after its start or end in
        // this turn.
        watch_hush(hush_on(requests.hush, now.wall), requests.hush.until);
    }
}
