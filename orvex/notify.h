// notify: the daemon's word to whoever started it, and the watchdog.
//
// Principles of operation: started from a shell or a script, the daemon
// detaches, but the starter waits until start-up has ended and exits with its
// outcome: 0 when the guard runs, or the status the failed step gave (its
// message went to the starter's streams). Started by systemd (NOTIFY_SOCKET
// set), it stays in the foreground and speaks systemd's notification
// protocol instead: READY=1 once start-up has succeeded, and WATCHDOG=1 from
// the monitor loop while it runs, so that a hung loop is killed and
// restarted. With neither, nothing here is visible.
//
// Private to the daemon (orvex/); main.cpp and loop.cpp use it.
#ifndef ORVEX_NOTIFY_H
#define ORVEX_NOTIFY_H

#include <chrono>

// Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment
// (and removes them, so the mail command never speaks for us). Returns
// whether a service manager waits for our word.
bool notify_init();

// Detaches from the starter, which waits for notify_ready() or the end of
// this process and then exits with the outcome. Returns 0 in the detached
// process, or -1 after a report labelled "daemon" (we go on in the
// foreground).
int detach();

// Start-up has succeeded: tells the waiting starter or the service manager.
void notify_ready();

// Milliseconds from `now` until the next watchdog ping falls due (0: due),
// or -1 when there is no watchdog.
int watchdog_ms(std::chrono::steady_clock::time_point now);

// Sends WATCHDOG=1 when it is due at `now`, the loop's time of the turn:
// three per WatchdogSec, the first at once. Returns whether it sent one.
bool watchdog_ping(std::chrono::steady_clock::time_point now);

#endif
