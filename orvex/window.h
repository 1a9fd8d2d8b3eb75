// window: the shared window flags, the lock `mutex` (window.cpp), and the
// window timer with the monitor's watch on it (timer.cpp).
//
// Principles of operation: the three flags live in System V segments (keys
// 1, 2 and 3; createSharedMemory in orvex.h), the lock and the time of the
// timer's next tick in an anonymous mapping shared with the timer. The
// timer is a child process that sleeps until each tick on the monotonic
// clock and then raises all three flags under `mutex`, once per window. The
// monitor watches it: a timer that ended is said and forked again; a timer
// whose tick is overdue by more than timer_grace_seconds while the monitor
// ran, or that holds the lock past lock_wait_ms, has stalled (stopped, or
// hung) and is killed, said and forked again on the same flags. A new timer
// keeps the old one's schedule. The lock is robust: one whose
// holder died is taken over.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_WINDOW_H
#define ORVEX_WINDOW_H

#include "orvex/orvex.h"

#include <chrono>
#include <string>
#include <sys/types.h>

using steady = std::chrono::steady_clock;

// A tick this much overdue means the timer has stalled.
const int timer_grace_seconds = 5;
// How long the monitor waits for the lock before it takes the timer for stalled.
const int lock_wait_ms = 1000;

// Gets the three window flags (createSharedMemory with keys 1, 2 and 3) into
// `data` and lowers them.
void window_flags(DATA &data);

// What the system says of the segment for one key (/proc/sysvipc/shm, which
// every user may read, whatever the segment's permissions).
struct Segment {
    bool exists = false;
    uid_t uid = 0;     // its owner
    unsigned mode = 0; // its permissions
    size_t size = 0;
    pid_t last = 0;   // the last process that attached or detached it (0: not in our view)
    int attached = 0; // how many attachments it has
    int id = -1;      // its shm id (shmget's) in our IPC namespace
};
Segment segment_of(key_t key);

// What stands in the way when the segment for `key` cannot be got with
// shmget (`err`), for a person: the key, the owner, what is wrong and what
// to do. "" when there is nothing to add to the system's error.
std::string segment_problem(key_t key, int err, const Segment &s, uid_t me);

// Creates `mutex` and the timer's due time in anonymous memory shared with
// later children, the lock with the process-shared and robust attributes.
// Returns 0, or 1 after a labelled report.
int create_mutex();

// Takes `mutex` for the monitor. A lock whose holder died is taken over and
// made consistent; a holder that does not let go within lock_wait_ms is the
// timer, which is then killed as stalled (timer_watch says so and forks a
// new one) and the lock taken over. Returns whether the lock is held; false
// only after a report, when even that failed.
bool lock_mutex();
void unlock_mutex();

// The next tick, in steady-clock nanoseconds, as the timer keeps it.
long long window_due_ns();
void window_set_due_ns(long long ns);

// timer.cpp

// Whether a tick due at `due` is overdue at `now`, past the grace.
bool timer_overdue(steady::time_point due, steady::time_point now);

// A turn of the loop this much later than the previous one and the wait
// it asked for in between means the monitor was itself held (stopped,
// frozen, in its wait or in a handler), and its timer most likely with it.
const int monitor_held_ms = 1000;

// The monitor's own gaps, which a stall must not count: a stall is a tick
// overdue while the monitor ran. A monitor frozen with its timer (SIGSTOP
// of both, a cgroup freezer) finds the tick overdue when both wake, though
// the timer was never late while the monitor could see it; the timer's
// lateness then counts afresh from the monitor's return.
struct TimerClock {
    steady::time_point last_turn;   // the loop's previous turn (epoch: none yet)
    int wait_ms = -1;               // the wait the watch asked for since (-1: none)
    steady::time_point counts_from; // lateness counts from here
};

// The watch asks the loop for a wait of `ms` (-1: none) before its poll.
void timer_clock_wait(TimerClock &c, int ms);

// A turn of the loop at `now`, after the wait: more than monitor_held_ms
// past the previous turn and the wait was a gap of the monitor's own.
void timer_clock_turn(TimerClock &c, steady::time_point now);

// Whether a tick due at `due` has stalled at `now`: overdue past the grace,
// counting only from the monitor's last return from a gap of its own.
bool timer_stalled(const TimerClock &c, steady::time_point due, steady::time_point now);

// A new timer's first tick: the due time the last timer left (`left_ns`, in
// steady-clock nanoseconds; 0 when there was none), so that a replaced
// timer keeps the window's schedule (and a tick overdue comes at once),
// else one window of `seconds` from `now`.
steady::time_point timer_first_tick(long long left_ns, int seconds, steady::time_point now);

// Forks the window timer for `data`'s flags, its first tick as
// timer_first_tick says. The timer holds no descriptor of ours (not the
// link, not the log). Returns 0, or 1 when the fork failed: the first
// failure in a row is reported with the label "fork", the next ones are
// not, and the fork that works again says "window timer restarted after N
// s without one". Meanwhile timer_pid() is -1 and a new try falls due after
// timer_retry_seconds.
int timer_start(DATA &data, steady::time_point now);

// Seconds until the next try after `failures` failed forks in a row: 1,
// doubling to 30.
int timer_retry_seconds(int failures);

// Kills a timer that holds the lock and does not let go (once; timer_watch
// reaps it and says it stalled). Returns whether there was a timer.
bool timer_kill_stalled();

// The timer's pid, -1 when none runs (its fork failed: the window timer is
// missing, and no window opens until a fork works again).
pid_t timer_pid();

// The timer's pidfd, which polls readable when it ends; -1 when there is no
// timer or the kernel offers no pidfd.
int timer_pidfd();

// Milliseconds until timer_watch must look again (0: now), or -1 when only
// the pidfd can wake it.
int timer_next_ms(steady::time_point now);

// The monitor's watch, once per turn of the loop: reaps a timer that ended
// (`ended`: its pidfd said so), kills one that stalled, forks a new one and
// says which on standard error ("..., restarted", or "..., not restarted"
// when the fork fails; tried again as timer_start says).
void timer_watch(bool ended, DATA &data, steady::time_point now);

#endif
