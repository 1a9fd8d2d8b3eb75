// settings: what a build of the daemon fixes, set when it is configured.
//
// The core (orvex_core) is compiled once; each build of the daemon (the
// shipped one, the tests', the demo's, the benchmark's) links a tiny file of
// its own that defines these, so every one runs the object code that ships.
#ifndef ORVEX_SETTINGS_H
#define ORVEX_SETTINGS_H

// The serial device the sensor node is read from ("/dev/serial0").
extern const char *const serial_device;
// The alert window in seconds (180).
extern const int window_seconds;
// How long a mail command may run before it is killed, in seconds (60).
extern const int mail_timeout_seconds;
// The directory of the board's registry of guards (peers.h): "/run/orvex"
// for the shipped build, "guards" in the working directory for the others.
extern const char *const guard_registry;
// For the tests only, 0 in every other build: how long the window timer
// holds the lock at each tick, so that a timer that hangs holding it can be
// shown.
extern const int timer_test_hold_seconds;

#endif
