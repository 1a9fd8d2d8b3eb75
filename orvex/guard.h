// guard: one guard per link.
//
// Principles of operation: a guard claims what it guards before it touches
// anything: the lock on the pid file in its working directory (one guard per
// directory), the serial device (a lock on it) and the
// window flags' keys (a segment that a guard has attached). Each claim is a
// lock that ends with the process, however it ends, so a killed guard never
// blocks the next start.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_GUARD_H
#define ORVEX_GUARD_H

#include <string>
#include <sys/types.h>

// Refuses to be a second guard: returns 1 after "orvex: already running
// (pid N)" on standard error when a guard holds the window flags of this IPC
// namespace or the lock on `pid_file` (in the working directory), else takes
// that lock for the life of the process, writes our pid there and returns 0.
// Who holds a flag: a process of our IPC namespace whose memory map holds
// that very segment (its shm id); it is a guard when it, or its parent,
// holds the lock on a file named orvex.pid. Anything else attached is named
// as no guard, and stops the start too.
int claim_guard(const char *pid_file);

// The one line a second guard stops with, as an error: "orvex: already
// running (pid N)", N the guard that holds the claim (0 where it cannot be
// seen).
void say_already_running(pid_t pid);

// Removes the pid file again when this process took it and start-up then
// failed (registered with atexit by claim_guard); a running guard never
// exits otherwise.
void release_guard();

// The serial device this guard reads: the build's (serial_device) unless
// orvex.conf names another (DEVICE), which use_device sets at start-up.
const char *device_path();
void use_device(const std::string &path);

// Opens the serial device, claims it for us alone (serialLock) and only then
// sets it up, so that a device another process holds keeps its settings.
// Returns the descriptor, or -1 with errno; EAGAIN: another process holds
// it, whose pid is then in `*holder`.
int claim_device(pid_t *holder);

#endif
