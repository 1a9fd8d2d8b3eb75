// mqtt: the guard's readings, alerts and link state on an MQTT broker, with
// Home Assistant discovery.
//
// Principles of operation: optional, off unless configured. The monitor
// hands over what it logs and mails (mqtt_reading, mqtt_danger, mqtt_alert,
// mqtt_link) and never waits for the network: each call only puts a message
// in a bounded queue. libmosquitto's own network thread connects (1 s,
// doubling to 60 s between tries), publishes what waits, and on every
// connection publishes the availability ("online", retained; "offline" is
// the last will), the link state and the discovery configurations
// (retained). While the broker is away at most mqtt_queue_max messages wait;
// then the oldest readings are dropped first, said once on standard error,
// and the return of the broker is said too. Logging, alarms and mails never
// depend on the broker.
//
// Topics under TOPIC: availability, temperature, onboard_temperature, co,
// co2 (plain numbers as the log shows them, QoS 0), danger ("ON", QoS 1),
// link ("ON"/"OFF", retained, QoS 1), alert (a JSON object per mail, QoS 1).
//
// Return conventions: functions that can fail return false after a message
// on standard error.
#ifndef ORVEX_MQTT_H
#define ORVEX_MQTT_H

#include <string>

// The messages that may wait while the broker is away.
const int mqtt_queue_max = 1000;

struct MqttSettings {
    std::string host; // empty: MQTT is off
    int port = 1883;
    std::string topic = "orvex";
    std::string discovery = "homeassistant"; // empty: no discovery
    std::string username, password;          // the password is never logged
    std::string cafile;                      // set: TLS
    int silence_seconds = 60;                // readings expire after this long (0: never)
    std::string host_name;                   // for the device's identifiers
};

// Checks one setting of module "mqtt" (its key as in orvex.conf and its
// value) into `s`. Returns what is wrong, or "".
std::string mqtt_setting(MqttSettings &s, const std::string &key, const std::string &value);

// Checks the settings as a whole (HOST given, CAFILE readable). Returns what
// is wrong, or "".
std::string mqtt_check(const MqttSettings &s);

// Starts the client and its network thread. Returns false after a message
// when the library cannot be set up; a broker that is away is no failure.
bool mqtt_start(const MqttSettings &s);

// Whether mqtt_start has run.
bool mqtt_on();

// A reading as the log shows it: `name` is the topic below TOPIC
// (temperature, onboard_temperature, co, co2), `value` the printed number.
void mqtt_reading(const char *name, const std::string &value);
void mqtt_danger();
// The link state: reports come (true) or the silence alarm fired (false).
void mqtt_link(bool up);
// A mail the guard sent.
void mqtt_alert(const std::string &subject, const std::string &text);

// How many messages wait for the broker. For tests and benchmarks.
int mqtt_queued();

#endif
