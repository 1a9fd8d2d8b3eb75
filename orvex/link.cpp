// link: link loss, reopening with back-off, and the silence alarm.
#include "orvex/link.h"

#include "child/child.h"
#include "orvex/guard.h"
#include "say/say.h"
#include "serial/serial.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

const char silence_subject[] = "厨房监测中断!!!";
const char restored_subject[] = "厨房监测恢复";

long long seconds_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// The outage's file holds two numbers on one line: the calendar time the
// silence counts from (the last report, or the start-up when none came)
// and that of the last report (0: none since that start-up).
void keep_outage(const LinkWatch &w, time_t from) {
    if (w.state_file == nullptr)
        return;
    std::string tmp = std::string(w.state_file) + ".tmp";
    std::string line = std::to_string((long long)from) + " " +
                       std::to_string((long long)w.last_report_wall) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size()) && fsync(fd) == 0;
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), w.state_file) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        say_warning("%s: cannot write: %s; after a restart the return will not be mailed\n",
                    w.state_file, strerror(err));
    }
}

void forget_outage(const LinkWatch &w) {
    if (w.state_file != nullptr && unlink(w.state_file) != 0 && errno != ENOENT)
        say_warning("%s: cannot remove: %s\n", w.state_file, strerror(errno));
}

} // namespace

const char silence_file[] = "orvex.silence";

std::string local_time(time_t t, const char *format) {
    struct tm tm;
    char buf[64];
    // localtime_r() keeps the zone it first read: a zone changed since
    // (timedatectl set-timezone) must show in what is said now.
    tzset();
    if (localtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, format, &tm) == 0)
        return "?";
    return buf;
}

LinkWatch link_watch(int fd, const Now &now) {
    LinkWatch w;
    w.fd = fd;
    w.last_report = now.steady;
    w.since_wall = now.wall;
    // No link at start-up (a device that could not be opened): lost from
    // now on, retried as any lost link.
    if (fd < 0) {
        w.lost_at = now.steady;
        w.next_try = now.steady + std::chrono::seconds(w.retry_seconds);
    }
    return w;
}

int link_event(short revents) {
    // A hang-up still goes to the read: what arrived before it is read
    // first, and the read then says how the link ended.
    if (revents & (POLLIN | POLLHUP))
        return 1;
    if (revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (revents & POLLERR) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// A lost link is said once and then retried quietly, 1 s doubling to 30 s:
// an unplugged adapter must neither flood the journal nor spin the CPU.
void link_lost(LinkWatch &w, LineBuffer &rx, const char *reason, const Now &now) {
    say_error("serial: lost %s: %s", device_path(), reason);
    close(w.fd);
    w.fd = -1;
    // Half a line from before the loss must not be glued to the first
    // bytes after the return.
    rx.receivedString[0] = '\0';
    rx.index = 0;
    rx.zero = false;
    w.lost_at = now.steady;
    w.since_wall = now.wall;
    w.retry_seconds = 1;
    w.reopen_error.clear();
    w.lost_reason = reason;
    w.next_try = now.steady + std::chrono::seconds(w.retry_seconds);
}

void link_line_errors(LinkWatch &w, const LineBuffer &rx, const Now &now) {
    if (rx.dropped > w.line_errors) {
        if (!w.line_errors_said) {
            // A loose wire, a node that resets, a wrong speed: each gives a
            // run of them, said once, not once per line.
            say_warning(
                "serial: %s: a line with a zero byte in it dropped (a break or a framing "
                "error on the link); such lines give no readings (a danger report before the "
                "zero still alarms), and are counted",
                device_path());
            w.line_errors_said = true;
            w.line_errors_before = w.line_errors;
        }
        w.line_errors = rx.dropped;
        w.last_line_error_wall = now.wall;
        w.last_line_error = now.steady;
    }
    // A report after the last of them, and the quiet time since: the spell
    // is over.
    if (w.line_errors_said && rx.dropped_since_report == 0 &&
        now.steady - w.last_line_error >= std::chrono::seconds(line_errors_quiet_seconds)) {
        w.line_errors_said = false;
        long n = w.line_errors - w.line_errors_before;
        say_info("serial: %s: clean lines again after %ld dropped", device_path(), n);
    }
}

void link_reopened(LinkWatch &w, int fd, const std::string &reason, const Now &now) {
    if (fd >= 0) {
        // Back at the loss's time plus the seconds said: one number for the
        // journal and the summary, whichever way the two clocks' seconds fell.
        long long gap = seconds_between(w.lost_at, now.steady);
        w.fd = fd;
        w.since_wall = w.since_wall + time_t(gap);
        say_info("serial: %s back after %lld s", device_path(), gap);
        return;
    }
    // Why it stays away is said too (gone, or its permissions changed), once
    // per reason: a retry every 30 s must not fill the journal.
    if (reason != w.reopen_error) {
        say_error("serial: cannot reopen %s: %s", device_path(), reason.c_str());
        w.reopen_error = reason;
    }
    w.retry_seconds = std::min(2 * w.retry_seconds, retry_max_seconds);
    w.next_try = now.steady + std::chrono::seconds(w.retry_seconds);
}

bool link_retry_due(const LinkWatch &w, steady::time_point now) {
    return w.fd < 0 && now >= w.next_try;
}

void link_restore(LinkWatch &w, const Now &now) {
    if (w.state_file == nullptr)
        return;
    FILE *f = fopen(w.state_file, "re");
    if (f == nullptr) {
        if (errno != ENOENT)
            say_warning("%s: %s\n", w.state_file, strerror(errno));
        return;
    }
    long long from = 0, last = 0;
    char end = 0;
    bool read = fscanf(f, "%lld %lld%c", &from, &last, &end) == 3 && end == '\n' && from > 0 &&
                last >= 0 && last <= from;
    fclose(f);
    if (!read) {
        say_warning("%s: not an outage of the node, removed\n", w.state_file);
        forget_outage(w);
        return;
    }
    // The outage began before this start-up. A start later than now is a
    // clock that went back since: said, and the outage counted from now.
    if (from > (long long)now.wall) {
        say_warning("%s: the outage began at %s, later than now: the clock went back; counting "
                    "it from now\n",
                    w.state_file, local_time(time_t(from), "%Y-%m-%d %H:%M:%S").c_str());
        from = (long long)now.wall;
        last = std::min(last, from);
    }
    w.silent = true;
    w.outage_wall = time_t(from);
    w.last_report = now.steady - std::chrono::seconds((long long)now.wall - from);
    w.last_report_wall = time_t(last);
}

void report_seen(LinkWatch &w, const CONF &conf, const Actions &act, const Now &now) {
    if (w.silent) {
        // The return at the outage's start plus the seconds the mail says:
        // the summary lists the outage for that long, not for the difference
        // of two calendar seconds, which may be one more.
        long long gap = seconds_between(w.last_report, now.steady);
        w.silent = false;
        act.link(true, w.outage_wall + time_t(gap));
        act.mail(conf.mail,
                 "Reports from the sensor node resumed after " + std::to_string(gap) +
                     " s without one.",
                 restored_subject, Alert::restored);
        forget_outage(w);
    }
    w.last_report = now.steady;
    w.last_report_wall = now.wall;
}

// One mail per outage, whatever its length; the next report ends it.
void check_silence(LinkWatch &w, const CONF &conf, const Options &options, const Actions &act,
                   const Now &now) {
    if (options.silence_seconds <= 0 || w.silent ||
        now.steady < w.last_report + std::chrono::seconds(options.silence_seconds))
        return;
    w.silent = true;
    w.outage_wall = w.last_report_wall != 0
                        ? w.last_report_wall
                        : now.wall - time_t(seconds_between(w.last_report, now.steady));
    act.link(false, w.outage_wall);
    std::string text = "No report from the sensor node for " +
                       std::to_string(seconds_between(w.last_report, now.steady)) + " s";
    text += w.last_report_wall == 0 ? ", none since start-up."
                                    : "; the last one came at " +
                                          local_time(w.last_report_wall, "%Y-%m-%d %H:%M:%S") + ".";
    act.mail(conf.mail, text, silence_subject, Alert::silence);
    keep_outage(w, w.outage_wall);
}

int link_next_ms(const LinkWatch &w, const Options &options, steady::time_point now) {
    steady::time_point next = steady::time_point::max();
    if (w.fd < 0)
        next = w.next_try;
    if (options.silence_seconds > 0 && !w.silent)
        next = std::min(next, w.last_report + std::chrono::seconds(options.silence_seconds));
    if (next == steady::time_point::max())
        return -1;
    return ms_until(next, now);
}
