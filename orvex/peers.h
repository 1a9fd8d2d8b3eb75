// peers: the other guards of this board, and what this one shares with them.
//
// Principles of operation: each guard keeps a small file in the board's
// registry of guards (guard_registry, settings.h: /run/orvex for the
// shipped units, made by systemd-tmpfiles), named after its working
// directory, which says its configuration, its heartbeat check (a hash of
// the URL: the URL itself is a secret) and its MQTT broker and topic. The
// guard holds a lock on its file for as long as it runs, so a file left by
// a killed guard counts for nothing. A guard that starts reads the others'
// and says each that shares its check (one kitchen blind while the other's
// pings keep the check green) or its topic on one broker (one client id:
// the broker takes the connection from one whenever the other connects).
// Without the registry (no such directory, no right to it) nothing is
// compared and nothing said: the registry is a help, never a condition.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_PEERS_H
#define ORVEX_PEERS_H

#include "orvex/orvex.h"

#include <string>
#include <vector>

// What a guard shares with others, as its file says it.
struct Peer {
    std::string conf;      // its configuration, as its unit names it
    std::string heartbeat; // a hash of its heartbeat URL; "" without one
    std::string mqtt;      // "HOST:PORT TOPIC"; "" without MQTT
};

// What this guard shares, from its settings; `conf` names its
// configuration (ORVEX_CONF under the units, else DIR/orvex.conf).
Peer peer_of(const Options &options, const std::string &conf);

// The live guards of the registry `dir` other than the one whose file is
// `own` (a name in `dir`).
std::vector<Peer> peers_read(const std::string &dir, const std::string &own);

// Enters this guard into the registry `dir` as `own`, holding its lock for
// good, then says on standard error each live guard that shares its
// heartbeat check or its MQTT topic, naming that guard's configuration.
// Returns the number of such guards.
int peers_join(const std::string &dir, const std::string &own, const Peer &me);

// The name of this guard's file: its working directory, '/' as '_'.
std::string peer_name(const std::string &working_dir);

// The configuration of a live guard other than `own` that publishes on the
// broker and topic `mqtt` ("HOST:PORT TOPIC"), "" when there is none.
std::string peers_sharing_mqtt(const std::string &dir, const std::string &own,
                               const std::string &mqtt);

#endif
