// channels: the guard's network channels as the bridge is given them.
//
// Principles of operation: MQTT, the heartbeat and the push messages are
// orvex-bridge's (bridge/bridge.h), a client of the watch stream. The guard
// reads and checks their keys and credentials at its start and gives them
// to the bridge in its channels line (channels_json), with where the bridge
// asks whether another guard of the board shares its MQTT topic; what the
// guard sees (guard_sees) is the tick the heartbeat pings on; a mail
// account refused, or taking mail again, is a notice for the channels.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_CHANNELS_H
#define ORVEX_CHANNELS_H

#include "http/http.h"
#include "orvex/link.h"
#include "orvex/orvex.h"

#include <string>

// Whether `options` ask for an HTTP channel (HEARTBEAT or PUSH): only then
// does the client start.
bool channels_wanted(const Options &options);

// The account refused (held: `refused`) or taking mail again: a notice on
// the watch stream, which the bridge says on MQTT's alert topic and as a
// push (each when it is on), since these may still reach a person; `text`
// as fate.h words it ("mail is refused: ...").
void channels_mail_refused(const Options &options, bool refused, const std::string &text);

// The network channels as `options` give them, for a bridge's channels
// line (watch.h): {"kitchen":K,"mqtt":{...}|null,"heartbeat":{"url":U,
// "seconds":N}|null,"push":{"url":U,"token":T}|null}, the secrets as read.
// Every member null: no channel.
std::string channels_json(const Options &options);

// The host of `url` as messages name it (HOST, or HOST:PORT when the URL
// names a port), never its login, path or query; "" for no URL.
std::string channel_host(const std::string &url);

// Whether the guard sees at this turn: the link up, no silence alarm, the
// log not failing. Blind otherwise, which the heartbeat tells its watcher.
bool guard_sees(const LinkWatch &w);

// Where the bridge asks whether another guard of the board publishes on its
// broker and topic (peers.h: the registry, this guard's name there, what it
// shares), given in the channels line.
void channels_peer(const std::string &registry, const std::string &own,
                   const std::string &mqtt_shared);

#endif
