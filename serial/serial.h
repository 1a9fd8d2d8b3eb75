// serial: the monitor's small serial-port layer.
//
// Principles of operation: the port is opened once, set to raw 8N1 at a fixed
// speed, and polled. The caller asks how many bytes are waiting and then
// takes them one at a time; nothing here blocks when the caller only reads
// what serialDataAvail reported.
//
// Return conventions: functions that return an int give a negative value on
// failure with errno set, and a non-negative value on success.
#ifndef ORVEX_SERIAL_H
#define ORVEX_SERIAL_H

#include <termios.h>

// Sets `t` up for raw 8N1 at `baud` (cfmakeraw, receiver on, modem lines
// ignored, reads return as soon as one byte is there). Touches no device.
// Returns 0, or -1 with errno EINVAL when `baud` is not a supported rate
// (50 to 4000000 baud, the standard POSIX and Linux rates); `t` is then
// unchanged.
int serial_termios(struct termios *t, int baud);

// Opens `device` (close-on-exec, never as a controlling terminal) and sets it
// up with serial_termios. Returns the descriptor, or -1 with errno set.
int serialOpen(const char *device, int baud);

// Returns the number of received bytes waiting on `fd`, or -1 on failure.
int serialDataAvail(int fd);

// Returns the next received byte (0 to 255), or -1 on failure. Blocks until a
// byte arrives when none is waiting.
int serialGetchar(int fd);

// Pauses for `ms` milliseconds, the full time even when a signal interrupts
// the sleep.
void delay(unsigned int ms);

#endif
