// mqtt: the guard's readings, alerts and link state on an MQTT broker, with
// Home Assistant discovery.
//
// Principles of operation: optional, off unless configured. The bridge
// (orvex-bridge) gives what the guard logs and mails (mqtt_reading, mqtt_danger, mqtt_alert,
// mqtt_link, mqtt_hush) and never waits for the network: each call only adds
// to the turn's batch, without a lock, and mqtt_hand_over, once per turn of
// the loop, hands the batch over under one lock; it is published at once
// when the broker is there and kept otherwise. Within one turn the readings
// of a topic come down to the newest (at the node's 9600 baud a read holds
// one line, so every reading goes; only a backlog read at once goes as the
// newest of each topic); every event is kept, in order, and the turn's
// readings go before its events (an alert after the reading that set it
// off). A network thread of our own drives libmosquitto: it connects, serves the
// connection, and after every failure of any kind (refused, reset, a name
// that does not resolve, a TLS handshake or certificate that fails, a
// protocol error, a refused login) tries again after 1 s, doubling to 60 s,
// for ever; a connection that worked starts again at 1 s. Each change of
// state is said once on standard error:
//
//     mqtt: connected to HOST:PORT
//     mqtt: cannot connect to HOST:PORT: REASON
//     mqtt: lost HOST:PORT: REASON
//     mqtt: TLS: REASON
//     mqtt: the broker refused the login: not authorised
//
// and said again only when it changes. No password is in any message.
//
// While the broker is away, readings are states: only the newest value of
// each reading topic is kept (nothing to drop, no burst of stale values on
// return). Danger reports and alerts are events: they wait in order, at most
// mqtt_events_max of them; past that the oldest is dropped, said once per
// outage. The same holds while a broker that is connected takes nothing
// (it stopped reading): libmosquitto holds at most mqtt_unsent_max messages
// not yet written or acknowledged, the rest waits as above, said once per
// connection when nothing has gone for 5 s:
//
//     mqtt: HOST:PORT takes nothing more, 100 messages unsent; ...
//     mqtt: broker not reading, 1000 danger reports and alerts wait; dropping the oldest
//
// A broker that takes our connection over for another client with the same
// id (two guards with one TOPIC) is said once: naming the other guard when
// the board's registry knows it (rival), else as a likelihood from the
// pattern of the closes (CloseWatch), quiet while it lasts, and its end said
// ("connected to HOST:PORT ..."). On every connection the
// guard publishes its availability
// ("online", retained; "offline" is the last will), the link state
// (retained), the discovery configurations (retained), then the newest
// reading of each topic, then the events in order. It subscribes to
// DISCOVERY/status, and publishes the configurations and retained states
// again when Home Assistant says "online" there (its birth message).
//
// Topics under TOPIC: availability, temperature, onboard_temperature, co,
// co2 (plain numbers as the log shows them, QoS 0), danger ("ON", QoS 1),
// link ("ON"/"OFF", retained, QoS 1), alert (a JSON object per mail, QoS 1).
//
// Return conventions: functions that can fail return false after a message
// on standard error; the settings checks return what is wrong, or "".
#ifndef ORVEX_MQTT_H
#define ORVEX_MQTT_H

#include "kinds/kinds.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The danger reports and alerts that may wait while the broker is away.
const int mqtt_events_max = 1000;
// The messages handed to libmosquitto that it has not yet written (QoS 0) or
// the broker has not acknowledged (QoS 1): what a broker that stopped reading
// costs at most, beside the waiting events and the newest readings.
const int mqtt_unsent_max = 100;

struct MqttSettings {
    std::string host; // empty: MQTT is off
    int port = 1883;
    // TOPIC; without it "orvex", or orvex/KITCHEN for a named kitchen (its
    // name as an id), so that kitchens on one broker never share topics,
    // client ids or entities.
    std::string topic = "orvex";
    bool topic_given = false;
    std::string discovery = "homeassistant"; // empty: no discovery
    std::string username, password;          // the password is never logged or shown
    std::string cafile;                      // set: TLS
    int silence_seconds = 60;                // readings expire after this long (0: never)
    std::string host_name;                   // for the device's identifiers
    std::string kitchen;                     // the guard's NAME or instance; "": the only one
    // HUSH_BUTTON: a Home Assistant button (and the hush's binary sensor)
    // through discovery; its press on TOPIC/hush/set hushes.
    bool hush_button = false;
    // Another guard of this board that publishes on this broker and topic
    // (peers.h), asked by the network thread at each connection and loss:
    // the configuration of that guard, or "". Null: none is known. Only then
    // is a loss said as a take-over.
    std::function<std::string()> rival;
};

struct MqttMessage {
    std::string topic, payload;
    int qos;
    bool retain;
};

// settings.cpp

// Checks one setting of module "mqtt" (its key as in orvex.conf, in capitals,
// and its value) into `s`. PASSWORD_FILE reads the password from that file,
// which must be a regular file that only its owner may read. Returns what is
// wrong, naming the key, or "".
std::string mqtt_setting(MqttSettings &s, const std::string &key, const std::string &value);

// Checks the settings as a whole: HOST given, CAFILE readable and holding a
// PEM certificate, a password only with USERNAME. A named kitchen without
// TOPIC gets its own topic here. Without a password but
// with USERNAME, the systemd credential "mqtt-password" (in
// $CREDENTIALS_DIRECTORY) is the password when it is there. Returns what is
// wrong, or "".
std::string mqtt_check(MqttSettings &s);

// Whether `text` holds at least one PEM certificate (a base64 body between
// BEGIN and END CERTIFICATE lines that decodes to a DER sequence).
bool mqtt_holds_certificate(const std::string &text);

// discovery.cpp

// `text` as an id fit for a client id, discovery topics and unique_id:
// letters, digits and - as they are, every other byte _ (kept as it was, or
// Home Assistant would see new entities).
std::string mqtt_id(const std::string &text);

// Home Assistant's discovery configurations for these settings: one retained
// message per entity (a sensor for each report kind of kinds/kinds.h, two
// binary sensors); none when discovery is off.
std::vector<MqttMessage> mqtt_discovery(const MqttSettings &s);

// The same for a table of kinds of the caller's (a test's).
std::vector<MqttMessage> mqtt_discovery(const MqttSettings &s, const Kinds &kinds);

// closes.cpp

// How long the longest wait between tries is (a second, doubling to this).
const int mqtt_retry_max_seconds = 60;
// What a broker's closes tell when no registry names another guard of this
// board with this guard's id (MQTT 3.1.1 gives no reason for a close): a
// broker closes the older of two connections with one client id, and the
// other client's next try closes ours again, at most the longest wait
// later; in the first rounds, while both waits are short, within seconds of
// accepting it. So a connection closed within mqtt_closed_soon_seconds of
// its acceptance, mqtt_closes_in_a_row times in a row, is most likely taken
// by another client (a guard on another board with the same host name and
// TOPIC, or one that keeps no registry here); a link that stays up a while
// between losses is a flaky one. The likelihood lasts until a connection
// stays up mqtt_lasting_seconds, which no other client's tries allow.
const int mqtt_closed_soon_seconds = 5;
const int mqtt_closes_in_a_row = 3;
const int mqtt_lasting_seconds = 2 * mqtt_retry_max_seconds;

struct CloseWatch {
    int closed_soon = 0; // connections in a row closed soon after their acceptance
    bool likely = false; // a take-over is likely, and was said
};

enum class CloseVerdict {
    loss,            // say it: a loss, once per loss
    likely_takeover, // say it once: the pattern shows
    quiet,           // one more round of the pattern already said
};

// A connection the broker closed after `seconds_up` since it accepted it.
CloseVerdict mqtt_close_lost(CloseWatch &w, double seconds_up);

// A connection still up `seconds_up` after its acceptance: true, once, when
// a likely take-over is over (it has lasted mqtt_lasting_seconds).
bool mqtt_close_lasts(CloseWatch &w, double seconds_up);

// client.cpp

// Why a connection or an attempt ended with libmosquitto's `rc`, errno
// being `saved_errno` right after it, in the words said after "lost
// HOST:PORT: " or "cannot connect to HOST:PORT: ". Asks nothing of the
// network (a name that does not resolve is said in the resolver's words).
std::string mqtt_reason(int rc, int saved_errno);

// The client id the broker knows the guard by: orvex-HOSTNAME-TOPIC as an id.
// Two clients with one id take the connection from each other.
std::string mqtt_client_id(const MqttSettings &s);

// Starts the client and its network thread. Returns false after a message
// when libmosquitto cannot be set up; a broker that is away is no failure.
bool mqtt_start(const MqttSettings &s);

// Whether mqtt_start has run.
bool mqtt_on();

// The calls that give something for the broker are the monitor's, from its
// one thread: each adds to the turn's batch, which mqtt_hand_over hands over.

// A reading as the log shows it: `name` is the topic below TOPIC
// (temperature, onboard_temperature, co, co2), `value` the printed number.
// A later reading of the topic in the same turn replaces it.
void mqtt_reading(const char *name, const std::string &value);
void mqtt_danger();
// The link state: reports come (true) or the silence alarm fired (false).
void mqtt_link(bool up);
// How many presses of the hush button (payload PRESS on TOPIC/hush/set)
// came since the last call; the loop takes them each turn and hushes for
// the default time. Any other payload is ignored, said once.
int mqtt_hush_presses();

// Whether a hush holds the threshold mails (orvexctl hush): the retained
// state topic `hush`, ON or OFF (its end is orvexctl status's to show).
void mqtt_hush(bool on);
// Whether the guard is there (its stream): the retained availability
// "online", or "offline" as its last will says it when the client itself
// goes. Online unless said otherwise.
void mqtt_available(bool on);
// A mail the guard sent; `test`: the test alert (orvexctl test), marked
// "test": true in its JSON.
void mqtt_alert(const std::string &subject, const std::string &text, bool test = false);

// Hands what the turn gave over to the network thread, under one lock: the
// newest reading of each topic, then the events in order; each published at
// once when the broker is there and nothing waits before it, else kept as
// above. The loop calls it once per turn, before it waits again, so nothing
// given waits for the next turn. Past mqtt_events_max events in one turn the
// oldest goes, as while the broker is away.
void mqtt_hand_over();

// How many messages are kept for the broker: the turn's, the waiting readings
// and events and what libmosquitto holds. For tests and benchmarks; like
// mqtt_state, called from the monitor's thread, which owns the turn's batch.
int mqtt_queued();

// What `orvexctl status` shows of the client.
struct MqttState {
    bool on = false;        // configured and started
    bool connected = false; // the broker accepted us and is there
    std::string broker;     // HOST:PORT
    time_t since = 0;       // when `connected` last changed (0: never)
    std::string said;       // the state said last ("lost ...: ...", "TLS: ...")
    int waiting = 0;        // messages kept for the broker, as mqtt_queued
};
MqttState mqtt_state();

#endif
