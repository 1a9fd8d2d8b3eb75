// channels: the guard's HTTP channels as the monitor drives them.
//
// Principles of operation: the heartbeat pings its outside watcher while
// the guard sees (its link up, the node reporting, its log written) and
// sends one /fail when it becomes blind, resuming the pings at once when it
// sees again; the rules and their clock are http/'s, the time is the loop's.
// Every alert mail is also a push message: its title the mail's subject
// (with the kitchen's name, as the mail has it), its text the mail's, then
// the kitchen's name when the guard has one; its priority from what the
// mail says. Both only queue for the HTTP client's thread (http/http.h):
// nothing here waits for the network, so no report's log line ever does.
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

// The push message's kind for a mail of `alert`: a danger report 5, a
// threshold and the silence 4, the all clear and the return 3.
PushKind alert_push_kind(Alert alert);

// Queues the push message of one mail to `push` (Options.push): `subject`
// as the mail goes out, `text` the mail's, then `kitchen` (Options.kitchen)
// on a line of its own when it is not "". Returns http_send's id for
// http_verdict, 0 when PUSH is not set (or the client does not run).
long channel_push(const PushSettings &push, const std::string &kitchen, const std::string &subject,
                  const std::string &text, PushKind kind);

// The account refused (held: `refused`) or taking mail again: said at once
// on MQTT's alert topic and as a push (each when it is on), since these may
// still reach a person; `text` as fate.h words it ("mail is refused: ...").
void channels_mail_refused(const Options &options, bool refused, const std::string &text);

// Whether the guard sees at this turn: the link up, no silence alarm, the
// log not failing. Blind otherwise, which the heartbeat tells its watcher.
bool guard_sees(const LinkWatch &w);

// The heartbeat's turn at `now`: what the guard sees, then the ping or the
// /fail that is due, handed to the client.
void heartbeat_turn(Heartbeat &h, bool seeing, steady::time_point now);

#endif
