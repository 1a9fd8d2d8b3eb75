// serial: the monitor's small serial-port layer.
//
// Principles of operation: the port is opened, set to raw 8N1 at a fixed
// speed, claimed, and read in one of two ways. Polling: the caller asks how
// many bytes are waiting and takes them one at a time; nothing blocks when
// it reads only what serialDataAvail reported. Blocks: the caller waits on
// the descriptor in its own poll() (POLLIN: bytes or a hang-up) and
// serialRead takes everything waiting in one call. A port that is unplugged
// or hung up shows as the end of the file or an error from serialRead; the
// caller closes it and opens the device again.
//
// Return conventions: functions that return an int give a negative value on
// failure with errno set, and a non-negative value on success.
#ifndef ORVEX_SERIAL_H
#define ORVEX_SERIAL_H

#include <sys/types.h>
#include <termios.h>

// Sets `t` up for raw 8N1 at `baud` (cfmakeraw, receiver on, modem lines
// ignored, reads return as soon as one byte is there). A break and a byte
// received with a framing or parity error read as one zero byte (INPCK;
// no IGNPAR, PARMRK, IGNBRK or BRKINT). Touches no device.
// Returns 0, or -1 with errno EINVAL when `baud` is not a supported rate
// (50 to 4000000 baud, the standard POSIX and Linux rates); `t` is then
// unchanged.
int serial_termios(struct termios *t, int baud);

// Whether `t` takes its input as a terminal's (canonical, echo, signals, or
// translated bytes): what a port is before it is first set up since boot.
bool serial_was_cooked(const struct termios *t);

// serialOpen, serialDataAvail, serialGetchar and delay are the names the
// monitor's contract expects of a serial library: fixed from outside.

// Opens `device` (close-on-exec, never as a controlling terminal) and sets it
// up with serial_setup. Returns the descriptor, or -1 with errno set.
int serialOpen(const char *device, int baud);

// The two halves of serialOpen, for a caller that claims the port between
// them, so that a port another process holds is never set up by us:
// serial_open_port opens `device` as above, non-blocking, and touches none
// of its settings (returns the descriptor, or -1 with errno);
// serial_setup sets it up with serial_termios and makes it blocking; a port
// it found cooked (serial_was_cooked) loses what it had received and not yet
// sent (returns 0, or -1 with errno).
int serial_open_port(const char *device);
int serial_setup(int fd, int baud);

// Claims the port opened as `fd` for this process: a write lock on the
// device, which a second reader, privileged or not, can see. The lock ends
// when this process closes the port or ends, however it ends. (No exclusive
// mode, TIOCEXCL: that flag stays on a pseudo-terminal after its holder is
// killed, and then refuses every unprivileged open until somebody clears it.)
// Returns 0, or -1 with errno; when another process holds the lock, errno is
// EAGAIN and `*holder` its pid (in our PID namespace).
int serialLock(int fd, pid_t *holder);

// Returns the number of received bytes waiting on `fd`, or -1 on failure.
int serialDataAvail(int fd);

// Returns the next received byte (0 to 255), or -1 on failure. Blocks until a
// byte arrives when none is waiting.
int serialGetchar(int fd);

// Reads up to `size` waiting bytes into `buf`. Returns their number, 0 at the
// end of the file (the other end is gone), or -1 with errno (EINTR and EAGAIN
// mean: nothing now, try again). After poll() said POLLIN it does not block.
ssize_t serialRead(int fd, void *buf, size_t size);

// Pauses for `ms` milliseconds, the full time even when a signal interrupts
// the sleep.
void delay(unsigned int ms);

#endif
