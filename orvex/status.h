// status: what `orvexctl status` asks the running guard.
//
// Principles of operation: the monitor listens on a Unix socket in its
// working directory, orvex.sock, mode 0600 (its user and root). Each
// connection gets one JSON object with the guard's state and is closed;
// nothing is written to disk, so an SD card sees no write for it. The
// answer is made in the loop's turn, without blocking (a client that does
// not read gets what fits in the socket's buffer: all of it).
//
// Private to the daemon (orvex/).
#ifndef ORVEX_STATUS_H
#define ORVEX_STATUS_H

#include "orvex/link.h"
#include "orvex/orvex.h"

#include <ctime>
#include <string>

// The socket's name in the working directory.
extern const char status_socket[];

// Listens on `path` (a stale socket of a killed guard is replaced; we hold
// the directory's lock). Returns the descriptor, or -1 after a message: the
// guard runs on without it.
int status_listen(const char *path);

// A reading, as the log shows it (`name` as its MQTT topic), came at `wall`.
void status_reading(const char *name, const char *value, time_t wall);
// A danger report came at `wall`.
void status_danger(time_t wall);

// The guard's state as one JSON object (see orvexctl for what it holds).
std::string status_json(const LinkWatch &w, const CONF &conf, const Options &options, time_t now);

// Answers every connection waiting on `listener`.
void status_serve(int listener, const LinkWatch &w, const CONF &conf, const Options &options);

#endif
