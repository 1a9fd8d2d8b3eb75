// timer: the window timer process and the monitor's watch on it.
#include "child/child.h"
#include "orvex/settings.h"
#include "orvex/window.h"
#include "say/say.h"
#include "serial/serial.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The monitor's watch on its timer.
struct TimerWatch {
    pid_t pid = -1;
    int pidfd = -1;           // -1 where the kernel has none: then waitpid is asked
    bool stalled = false;     // killed by the watch: said as a stall when reaped
    steady::time_point retry; // of the fork, when it failed
};
TimerClock clock_seen; // the monitor's own gaps, kept across replacements

// A timer that cannot be forked again: said once, retried less and less
// often, and said again when one runs.
struct TimerMissing {
    int failures = 0; // forks failed since the last timer ran
    steady::time_point since;
};
TimerMissing missing;
TimerWatch watch;

long long ns_of(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

steady::time_point due_time() {
    return steady::time_point(std::chrono::nanoseconds(window_due_ns()));
}

// The timer's lock: the monitor holds it only for a flag's test and store.
void timer_lock() {
    if (pthread_mutex_lock(mutex) == EOWNERDEAD)
        pthread_mutex_consistent(mutex); // a killed monitor left single int stores only
}

// The timer needs nothing of the monitor's descriptors; holding the log
// would keep a rotated one from ever freeing its space, holding the link
// would keep a lost device open behind the monitor's back.
void drop_descriptors() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        close(STDOUT_FILENO);
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
    struct rlimit r;
    int top = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 65536 ? int(r.rlim_cur) : 65536;
    for (int fd = 3; fd < top; fd++)
        close(fd);
}

void sleep_until(long long due_ns) {
    struct timespec t = {time_t(due_ns / 1000000000), long(due_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The window timer: raises all three flags once per window, under the lock.
// It sleeps until each tick instead of counting one-second naps, so at rest
// it wakes once per window. It ends with the monitor, or every restart would
// add a timer and let twice as many window mails out.
[[noreturn]] void window_timer(DATA &data, pid_t monitor) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // systemctl stop and restart send SIGTERM to the timer as well as to the
    // monitor: a timer that ended by it would be said as lost and forked
    // again while the guard stops. Its monitor's end ends it.
    signal(SIGTERM, SIG_IGN);
    prctl(PR_SET_NAME, "orvex-timer"); // so that ps tells it from the monitor
    if (getppid() != monitor)          // the monitor died before the line above
        _exit(0);
    drop_descriptors();
    const long long period = (long long)data._time * 1000000000LL;
    long long next = window_due_ns();
    for (;;) {
        sleep_until(next);
        timer_lock();
        *data.ds18b20_shm = 1;
        *data.co_shm = 1;
        *data.co2_shm = 1;
        // The timer is a process of its own and owns its clock: the loop's
        // time of the turn does not reach it.
        long long now = ns_of(steady::now());
        // Punctual, not drifting; a tick missed while stopped is not made up
        // twice. Set with the flags, under the lock: a timer killed after
        // its tick leaves its replacement the next one, never this one again.
        next += period;
        while (next <= now)
            next += period;
        window_set_due_ns(next);
        if (timer_test_hold_seconds > 0) // the tests' timer that hangs holding the lock
            delay(unsigned(timer_test_hold_seconds) * 1000u);
        pthread_mutex_unlock(mutex);
    }
}

std::string end_reason(int status) {
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

} // namespace

bool timer_overdue(steady::time_point due, steady::time_point now) {
    return now > due + std::chrono::seconds(timer_grace_seconds);
}

void timer_clock_wait(TimerClock &c, int ms) { c.wait_ms = ms; }

void timer_clock_turn(TimerClock &c, steady::time_point now) {
    if (c.last_turn != steady::time_point() && c.wait_ms >= 0 &&
        now > c.last_turn + std::chrono::milliseconds(c.wait_ms + monitor_held_ms))
        c.counts_from = std::max(c.counts_from, now);
    c.last_turn = now;
    c.wait_ms = -1; // one turn per wait
}

bool timer_stalled(const TimerClock &c, steady::time_point due, steady::time_point now) {
    return timer_overdue(std::max(due, c.counts_from), now);
}

steady::time_point timer_first_tick(long long left_ns, int seconds, steady::time_point now) {
    if (left_ns != 0)
        return steady::time_point(std::chrono::nanoseconds(left_ns));
    return now + std::chrono::seconds(seconds);
}

bool timer_kill_stalled() {
    if (watch.pid <= 1)
        return false;
    if (!watch.stalled) {
        kill(watch.pid, SIGKILL);
        watch.stalled = true;
    }
    return true;
}

int timer_retry_seconds(int failures) {
    return failures >= 6 ? 30 : 1 << (failures > 0 ? failures - 1 : 0);
}

int timer_start(DATA &data, steady::time_point now) {
    pid_t monitor = getpid();
    window_set_due_ns(ns_of(timer_first_tick(window_due_ns(), data._time, now)));
    // The child runs only async-signal-safe calls until it ends (system
    // calls, the robust lock, clock reads: no allocation, no stdio, no
    // message): what a forked child may do. Keep window_timer so.
    pid_t pid = fork();
    if (pid < 0) {
        // Once, not once per try (a process limit can last): status shows
        // the timer missing meanwhile (timer_pid() is -1).
        if (missing.failures++ == 0) {
            say_errno("fork");
            missing.since = now;
        }
        watch = TimerWatch();
        watch.retry = now + std::chrono::seconds(timer_retry_seconds(missing.failures));
        return 1;
    }
    if (pid > 0 && missing.failures > 0) {
        say_info("window timer restarted after %lld s without one",
                 (long long)std::chrono::duration_cast<std::chrono::seconds>(now - missing.since)
                     .count());
        missing = TimerMissing();
    }
    if (pid == 0)
        window_timer(data, monitor);
    watch = TimerWatch();
    watch.pid = pid;
    // A tick the old timer left overdue is the new one's to make at once:
    // its lateness counts from its start.
    clock_seen.counts_from = std::max(clock_seen.counts_from, now);
    // The watch begins with the first timer: the loop's first wait is
    // measured from here (a monitor frozen in it is no less held).
    if (clock_seen.last_turn == steady::time_point())
        timer_clock_turn(clock_seen, now);
    watch.pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (watch.pidfd >= 0)
        fcntl(watch.pidfd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int timer_pidfd() { return watch.pidfd; }

pid_t timer_pid() { return watch.pid; }

int timer_next_ms(steady::time_point now) {
    int ms;
    if (watch.pid < 0) {
        ms = ms_until(watch.retry, now);
    } else {
        // Without a pidfd nothing wakes us when the timer ends: look every second.
        ms = watch.pidfd < 0 || watch.stalled ? 1000 : -1;
        if (!watch.stalled) {
            steady::time_point from = std::max(due_time(), clock_seen.counts_from);
            int stall = ms_until(from + std::chrono::seconds(timer_grace_seconds), now);
            ms = ms < 0 ? stall : std::min(ms, stall);
        }
    }
    timer_clock_wait(clock_seen, ms);
    return ms;
}

void timer_watch(bool ended, DATA &data, steady::time_point now) {
    timer_clock_turn(clock_seen, now);
    if (watch.pid < 0) {
        if (now >= watch.retry)
            timer_start(data, now);
        return;
    }
    if (!watch.stalled && timer_stalled(clock_seen, due_time(), now))
        timer_kill_stalled();
    // With a pidfd the loop's poll() says when the timer ended; a waitpid
    // on every turn would be one more system call per read for nothing.
    if (watch.pidfd >= 0 && !ended)
        return;
    int status = 0;
    pid_t r = waitpid(watch.pid, &status, ended ? 0 : WNOHANG);
    if (r != watch.pid)
        return;
    if (watch.pidfd >= 0)
        close(watch.pidfd);
    std::string what =
        watch.stalled ? "window timer stalled" : "window timer ended (" + end_reason(status) + ")";
    // The same flags and lock: the new timer raises what the old one did.
    if (timer_start(data, now) == 0)
        say_warning("%s, restarted", what.c_str());
    else
        say_error("%s, not restarted: trying again after 1 s, doubling to 30 s; no window opens "
                  "meanwhile",
                  what.c_str());
}
