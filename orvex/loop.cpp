// loop: the monitor's event loop. One poll() over named slots, its time-out
// the nearest deadline; then each ready slot and each due deadline is
// handled, and no handler blocks.
#include "orvex/guard.h"
#include "orvex/link.h"
#include "orvex/logfile.h"
#include "orvex/mail.h"
#include "orvex/notify.h"
#include "orvex/orvex.h"
#include "orvex/policy.h"
#include "orvex/rules.h"
#include "orvex/status.h"
#include "orvex/watch.h"
#include "orvex/window.h"
#include "serial/serial.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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
    SLOT_MAILS = SLOT_WATCH + watch_max,
    SLOTS = SLOT_MAILS + mails_max
};

// The soonest of several waits in milliseconds, -1 meaning none.
int soonest(std::initializer_list<int> waits) {
    int best = -1;
    for (int w : waits)
        if (w >= 0)
            best = best < 0 ? w : std::min(best, w);
    return best;
}

void read_link(LinkWatch &w, LineBuffer &rx, CONF &conf, DATA &data, const Actions &act,
               short revents, steady::time_point now) {
    static char block[4096];
    int event = link_event(revents);
    if (event < 0) {
        link_lost(w, rx, strerror(errno), now);
        return;
    }
    if (event == 0)
        return;
    ssize_t n = serialRead(w.fd, block, sizeof block);
    if (n == 0)
        link_lost(w, rx, "end of file", now);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
        link_lost(w, rx, strerror(errno), now);
    else if (n > 0 && receive_block(rx, block, size_t(n), conf, data, act) > 0)
        report_seen(w, conf, act, now, time(nullptr));
}

// The signals the loop takes through its signalfd: SIGHUP reopens the log;
// SIGTERM (systemctl stop and restart) ends the guard, after the log has
// said which mails were still waiting, as SIGTERM itself would have.
void take_signals(int signals, const Options &options) {
    struct signalfd_siginfo info;
    bool hangup = false, stop = false;
    while (read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGTERM)
            stop = true;
        else
            hangup = true;
    }
    if (hangup)
        log_reopen(options.log_file);
    if (!stop)
        return;
    mail_stop();
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    raise(SIGTERM);
    _exit(128 + SIGTERM); // not reached: SIGTERM ends it
}

} // namespace

int loop(int fd, CONF &conf, DATA &data, const Options &options) {
    if (data.ds18b20_shm == nullptr)
        window_flags(data);
    if (timer_start(data, steady::now()) != 0)
        exit(1);
    // Its network thread comes after the fork: the timer is one thread.
    if (!options.mqtt.host.empty() && !mqtt_start(options.mqtt))
        exit(1);
    // SIGHUP (blocked since start-up) reopens the log: a rotated or deleted
    // log must not be written on unseen. SIGTERM comes the same way, so that
    // the mails it leaves unsent are said.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGHUP);
    sigaddset(&taken, SIGTERM);
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    int hangup = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    int status = status_listen(status_socket);
    notify_ready();
    // The opt-in rules, when a user asked for one; else the specified ones alone.
    Policy policy;
    policy.settings.all_clear = options.all_clear;
    policy.settings.all_clear_readings = options.all_clear_readings;
    policy.settings.danger_clear_seconds =
        options.silence_seconds > 0 ? options.silence_seconds : 60;
    policy.settings.danger_mails_per_hour = options.danger_mails_per_hour;
    Actions act = daemon_actions();
    // Mails and their MQTT alerts say which kitchen, when there are several.
    act.mail = kitchen_mail(act.mail, options.kitchen);
    if (options.all_clear || options.danger_mails_per_hour > 0)
        act.policy = &policy;
    // What orvexctl status shows of the readings, on their way to MQTT, and
    // what its watch stream says (watch.h).
    act.reading = [forward = act.reading](const char *name, const char *value) {
        status_reading(name, value, time(nullptr));
        watch_reading(name, value);
        forward(name, value);
    };
    act.danger = [forward = act.danger] {
        status_danger(time(nullptr));
        watch_danger();
        forward();
    };
    act.mail = [forward = act.mail](const std::string &to, const std::string &text,
                                    const char *subject) {
        watch_alert(subject, text);
        return forward(to, text, subject);
    };
    LinkWatch w = link_watch(fd, steady::now());
    // An outage mailed before a restart is this guard's to end.
    w.state_file = silence_file;
    link_restore(w, steady::now(), time(nullptr));
    if (w.silent)
        act.link(false);
    LineBuffer rx = {};
    bool poll_failing = false;
    for (;;) {
        struct pollfd slots[SLOTS];
        slots[SLOT_LINK] = {w.fd, POLLIN, 0};
        slots[SLOT_TIMER] = {timer_pidfd(), POLLIN, 0};
        slots[SLOT_HANGUP] = {hangup, POLLIN, 0};
        slots[SLOT_STATUS] = {status, POLLIN, 0};
        watch_pollfds(slots + SLOT_WATCH);
        mail_pollfds(slots + SLOT_MAILS);
        steady::time_point now = steady::now();
        int wait = soonest(
            {link_next_ms(w, options, now), mail_next_ms(), timer_next_ms(now), watchdog_ms()});
        int ready = poll(slots, SLOTS, wait);
        // Once per turn and only here: a loop stuck anywhere misses its ping.
        watchdog_ping();
        if (ready < 0 && errno != EINTR) {
            if (!poll_failing)
                perror("poll");
            poll_failing = true;
            delay(1000); // never spin on a wait that fails
            continue;
        }
        poll_failing = false;
        now = steady::now();
        policy.now = now;
        policy.wall = time(nullptr);
        if (ready > 0 && w.fd >= 0) {
            read_link(w, rx, conf, data, act, slots[SLOT_LINK].revents, now);
            if (w.fd < 0)
                policy_link_lost(policy);
        }
        if (link_retry_due(w, now)) {
            pid_t holder = 0;
            int reopened = claim_device(&holder);
            std::string why = reopened >= 0 ? ""
                              : errno == EAGAIN
                                  ? "another process holds it (pid " + std::to_string(holder) + ")"
                                  : strerror(errno);
            link_reopened(w, reopened, why, now);
        }
        check_silence(w, conf, options, act, now);
        mail_collect(slots + SLOT_MAILS);
        timer_watch(ready > 0 && (slots[SLOT_TIMER].revents & POLLIN) != 0, data, now);
        if (ready > 0 && (slots[SLOT_HANGUP].revents & POLLIN) != 0)
            take_signals(hangup, options);
        watch_follow(w.fd >= 0, w.silent);
        if (ready > 0)
            watch_serve(slots + SLOT_WATCH);
        if (ready > 0 && (slots[SLOT_STATUS].revents & POLLIN) != 0)
            status_serve(status, w, conf, options);
    }
}
