// bridge: orvex-bridge, the guard's network channels (MQTT with Home
// Assistant discovery, push messages, the heartbeat) in a process of their
// own, a client of the guard's watch stream as orvex-web is.
//
// Principles of operation: the guard reads and checks orvex.conf, and
// keeps the link, the log, the rules and the mail; it parses nothing from
// a network and loads no TLS. orvex-bridge connects to its orvex.sock with
// the word "bridge" (orvex/watch.h says the stream) and takes from the
// guard's first lines its channels as the guard read them, secrets
// included, so that it reads no file of the guard's and holds no
// credential of its own. Then each line is what the guard saw: a reading,
// a danger report, an alert or a notice, the link's and the hush's state,
// and the tick that says whether the guard sees.
//
//   MQTT: every line as the guard published it before (mqtt/mqtt.h); a press
//        of the hush button is a hush request on orvex.sock, as `orvexctl
//        hush` makes (the guard applies its bounds); a retained press is none.
//   push: each alert and notice, its priority from what it is.
//   heartbeat: a ping every period while the stream is there and its last
//        tick, at most bridge_tick_fresh_ms old, said the guard sees; the
//        /fail once when a tick says it is blind. A guard that hangs or dies
//        sends no tick: the pings stop and its watcher alerts, as when the
//        guard itself pinged.
//
// An alert is acknowledged to the guard ("ack N") once it is handed to the
// channels, whose queues keep it while their servers are away (bounded, the
// newest kept, as they always were): until then the guard keeps it, and
// gives it again to the next bridge, after a restart or a kill -9 of this
// one. Within one run of a guard an alert given twice (the stream lost and
// found) goes once. While the stream is away MQTT's availability is
// "offline", as the last will says when the bridge itself goes.
//
// With no channel configured the bridge says "idle" to the guard, which
// then sends it nothing, and sleeps until the guard goes (a restart may
// bring a new configuration); a new configuration of a channel that runs
// starts the bridge anew (exec), as a guard's restart starts the guard.
//
// Return conventions: bridge_run returns the exit status: 0 at SIGTERM or
// once the guard has been away for bridge_gone_ms, 1 after a message when a
// channel cannot be started.
#ifndef ORVEX_BRIDGE_H
#define ORVEX_BRIDGE_H

#include "http/http.h"
#include "mqtt/mqtt.h"

#include <nlohmann/json.hpp>

#include <string>

// A tick older than this is no word of a guard that runs: no ping then.
const int bridge_tick_fresh_ms = 3000;
// How often a guard that is away is tried again.
const int bridge_retry_ms = 1000;
// A guard that is not there yet when the bridge starts (the two start
// together) is said only once it has been away this long.
const int bridge_quiet_ms = 5000;
// A guard away this long was stopped, not restarted: the bridge ends
// (exit 0), and its unit starts it with the guard's next start.
const int bridge_gone_ms = 30000;

struct BridgeOptions {
    std::string socket = "orvex.sock";
    char **argv = nullptr; // for the exec of a new configuration
};

// Reads the command line into `o`. Returns what is wrong, "usage" for
// --help, or "".
std::string bridge_parse_args(int argc, char **argv, BridgeOptions &o);

// The channels of a guard's channels line (channels_json in orvex/channels.h).
struct BridgeChannels {
    std::string kitchen;
    MqttSettings mqtt; // no host: no MQTT
    HeartbeatSettings heartbeat;
    PushSettings push;
    std::string text; // the line's channels as they came, to tell a change
};
// Takes the channels line `j` into `c`. Returns what is wrong, or "".
std::string bridge_channels(const nlohmann::json &j, BridgeChannels &c);
// Whether any channel is configured.
bool bridge_any(const BridgeChannels &c);

// The push message's kind of an alert's "push" word (orvex/watch.h).
PushKind bridge_push_kind(const std::string &word);

// Runs the bridge until SIGTERM.
int bridge_run(const BridgeOptions &o);

#endif
