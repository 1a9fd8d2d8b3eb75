// client: the connection to the broker, owned by a network thread of ours,
// and what waits for it.
#include "mqtt/mqtt.h"
#include "say/say.h"
#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

const int keepalive_seconds = 60;
// How long libmosquitto's part may stay full before the broker is said to
// take nothing more.
const int stuck_seconds = 5;
const int retry_max_seconds = mqtt_retry_max_seconds;

// Shared by the monitor (which hands each turn's messages over) and the
// network thread (which connects and publishes what waited); `lock` guards
// all of it but the TLS error. Nothing under `lock` waits for the network:
// libmosquitto (threaded) only queues what is published, and its own thread
// writes.
struct Client {
    std::mutex lock;
    struct mosquitto *mosq = nullptr;
    MqttSettings settings;
    std::string where;                           // HOST:PORT, for messages
    std::map<std::string, std::string> readings; // topic: its newest value, while it cannot go
    std::deque<MqttMessage> events;              // danger and alerts that cannot go yet, in order
    // What libmosquitto holds for the broker, by message id: its QoS. A
    // QoS 0 message goes when written, a QoS 1 one when the broker acknowledges
    // it (libmosquitto sends it again on the next connection until then).
    std::map<int, int> unsent;
    bool states_waiting = false;    // the retained states and configurations must go first
    bool link_waiting = false;      // the link state changed while it could not go
    bool hush_waiting = false;      // the hush state changed while it could not go
    bool available_waiting = false; // the availability changed while it could not go
    bool connected = false;         // the broker accepted us and is there
    bool dropping = false;          // events were dropped in this outage or connection
    bool holding = false;           // said that the broker takes nothing more, in this connection
    steady::time_point taken;       // when libmosquitto last got rid of a message, or we connected
    bool link_up = true;
    bool hushed = false;
    bool available = true;      // the guard is there: "online" (mqtt_available)
    int presses = 0;            // of the hush button, not yet taken by the loop
    bool said_payload = false;  // a payload other than PRESS was said
    bool said_retained = false; // a retained message on the button's topic was said
    std::string said;           // the state said last, so that each change is said once
    time_t since = 0;           // when `connected` last changed
    std::string refusal;        // the broker's refusal in this attempt
    // Another client with our id takes the connection from us, by all signs:
    // said once, and "connected" is said again only when a connection lasts.
    bool taken_over = false;
    // No registry names one, but the closes' pattern does (CloseWatch):
    // said once as a likelihood, quiet while it lasts.
    CloseWatch closes;
    steady::time_point accepted; // when the broker last accepted us
    // libmosquitto's log callback may run while libmosquitto holds its own
    // locks, which a publish under `lock` takes too: a lock of its own.
    std::mutex tls_lock;
    std::string tls_error; // what OpenSSL said last, from libmosquitto's log
};

Client *client = nullptr;

std::string topic(const std::string &name) { return client->settings.topic + "/" + name; }

// Says a state on standard error unless it is the one said last: a
// connection made as information, any other state (the broker away, a
// refusal) as a warning, since the guard and its mails go on without it.
// Called with the lock held.
void say_state(const std::string &state, SayLevel level) {
    if (state == client->said)
        return;
    client->said = state;
    say(level, "mqtt: %s", state.c_str());
}

// Hands a message to libmosquitto, which keeps it until it is written or
// acknowledged. Called with the lock held.
bool publish(const MqttMessage &m) {
    int mid = 0;
    if (mosquitto_publish(client->mosq, &mid, m.topic.c_str(), int(m.payload.size()),
                          m.payload.data(), m.qos, m.retain) != MOSQ_ERR_SUCCESS)
        return false;
    client->unsent[mid] = m.qos;
    return true;
}

// Whether libmosquitto may take `n` messages more.
bool room(size_t n = 1) { return client->unsent.size() + n <= size_t(mqtt_unsent_max); }

bool nothing_waits() {
    return !client->states_waiting && !client->link_waiting && !client->hush_waiting &&
           !client->available_waiting && client->readings.empty() && client->events.empty();
}

// What waits, in order, as far as libmosquitto takes it: the retained states
// and the discovery configurations (what a subscriber, Home Assistant after a
// restart say, must have first), the link state, the newest of each reading,
// then the events in order. Stops at the first refusal (the connection
// went), which keeps the rest. Called with the lock held, when connected.
void publish_waiting() {
    if (client->states_waiting) {
        std::vector<MqttMessage> states = mqtt_discovery(client->settings);
        states.insert(states.begin(),
                      {{topic("availability"), client->available ? "online" : "offline", 1, true},
                       {topic("link"), client->link_up ? "ON" : "OFF", 1, true},
                       {topic("hush"), client->hushed ? "ON" : "OFF", 1, true}});
        if (!room(states.size()))
            return;
        for (const MqttMessage &m : states)
            publish(m);
        client->states_waiting = false;
        client->link_waiting = false;
        client->hush_waiting = false;
        client->available_waiting = false;
    }
    if (client->available_waiting) {
        if (!room() ||
            !publish({topic("availability"), client->available ? "online" : "offline", 1, true}))
            return;
        client->available_waiting = false;
    }
    if (client->link_waiting) {
        if (!room() || !publish({topic("link"), client->link_up ? "ON" : "OFF", 1, true}))
            return;
        client->link_waiting = false;
    }
    if (client->hush_waiting) {
        if (!room() || !publish({topic("hush"), client->hushed ? "ON" : "OFF", 1, true}))
            return;
        client->hush_waiting = false;
    }
    for (auto r = client->readings.begin(); r != client->readings.end();) {
        if (!room() || !publish({r->first, r->second, 0, false}))
            return;
        r = client->readings.erase(r);
    }
    while (!client->events.empty() && room() && publish(client->events.front()))
        client->events.pop_front();
}

// Says once per outage or connection that events are dropped. Called with
// the lock held.
void say_dropping() {
    if (client->dropping)
        return;
    client->dropping = true;
    say_warning("mqtt: broker %s, %d danger reports and alerts wait; dropping the oldest",
                client->connected ? "not reading" : "away", mqtt_events_max);
}

// Keeps a message that cannot go now: a reading as its topic's newest value
// (an older state is worth nothing), an event in order, at most
// mqtt_events_max, the oldest dropped first. Called with the lock held.
void keep(MqttMessage m, bool reading) {
    if (reading) {
        client->readings[m.topic] = std::move(m.payload);
        return;
    }
    if (int(client->events.size()) >= mqtt_events_max) {
        client->events.pop_front();
        say_dropping();
    }
    client->events.push_back(std::move(m));
}

void on_connect(struct mosquitto *, void *, int rc) {
    std::lock_guard<std::mutex> hold(client->lock);
    if (rc != 0) {
        client->refusal =
            rc == 4 || rc == 5
                ? std::string("the broker refused the login: ") +
                      (rc == 4 ? "bad user name or password" : "not authorised")
                : std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        return;
    }
    client->connected = true;
    client->since = time(nullptr);
    client->accepted = steady::now();
    client->dropping = false;
    client->holding = false;
    client->taken = client->accepted;
    // libmosquitto dropped the QoS 0 messages of the last connection when it
    // connected again; it sends the QoS 1 ones again.
    for (auto u = client->unsent.begin(); u != client->unsent.end();)
        u = u->second == 0 ? client->unsent.erase(u) : std::next(u);
    if (!client->taken_over && !client->closes.likely)
        say_state("connected to " + client->where, SAY_INFO);
    if (!client->settings.discovery.empty()) {
        std::string status = client->settings.discovery + "/status";
        mosquitto_subscribe(client->mosq, nullptr, status.c_str(), 1);
    }
    if (client->settings.hush_button) {
        std::string press = topic("hush/set");
        mosquitto_subscribe(client->mosq, nullptr, press.c_str(), 1);
    }
    client->states_waiting = true;
    publish_waiting();
}

void on_disconnect(struct mosquitto *, void *, int) {
    std::lock_guard<std::mutex> hold(client->lock);
    if (client->connected)
        client->since = time(nullptr);
    client->connected = false;
}

// A message written (QoS 0) or acknowledged (QoS 1): room for what waits.
void on_publish(struct mosquitto *, void *, int mid) {
    std::lock_guard<std::mutex> hold(client->lock);
    client->unsent.erase(mid);
    client->taken = steady::now();
    if (client->connected)
        publish_waiting();
}

// Home Assistant's birth message: it (re)started, perhaps with a broker that
// forgot every retained message. Anything else on the topic changes nothing.
void on_message(struct mosquitto *, void *, const struct mosquitto_message *m) {
    std::lock_guard<std::mutex> hold(client->lock);
    // The hush button: a press is counted for the loop, which never waits
    // for this thread; anything else is said once, as far as it is text.
    if (client->settings.hush_button && m->topic != nullptr && topic("hush/set") == m->topic) {
        const char *p = static_cast<const char *>(m->payload);
        if (m->retain) {
            // A retained message was kept by the broker, not pressed now: a
            // `PRESS` published with -r would hush every start and
            // reconnect. It is cleared (an empty retained message), when
            // the broker lets this guard publish there.
            if (m->payloadlen > 0 && !client->said_retained) {
                say_warning("mqtt: %s holds a retained message, which is no press: ignored, and "
                            "cleared where the broker lets this guard publish there",
                            m->topic);
                client->said_retained = true;
            }
            if (m->payloadlen > 0 && room())
                publish({m->topic, "", 1, true});
            return;
        }
        if (m->payloadlen == 0) // a retained message cleared: no word of anyone's
            return;
        if (m->payloadlen == 5 && memcmp(p, "PRESS", 5) == 0) {
            client->presses++;
        } else if (!client->said_payload) {
            std::string shown(p != nullptr ? p : "", size_t(std::min(m->payloadlen, 32)));
            for (char &c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = '?';
            say_warning("mqtt: %s: ignored the payload '%s' (only PRESS hushes)", m->topic,
                        shown.c_str());
            client->said_payload = true;
        }
        return;
    }
    std::string status = client->settings.discovery + "/status";
    if (client->connected && m->topic != nullptr && status == m->topic && m->payloadlen == 6 &&
        memcmp(m->payload, "online", 6) == 0) {
        client->states_waiting = true;
        publish_waiting();
    }
}

// libmosquitto says why a TLS handshake failed only in its log:
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
void on_log(struct mosquitto *, void *, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || text == nullptr || strstr(text, "OpenSSL Error") == nullptr)
        return;
    std::lock_guard<std::mutex> hold(client->tls_lock);
    const char *reason = strrchr(text, ':');
    client->tls_error = reason != nullptr && reason[1] != '\0' ? reason + 1 : text;
}

// What an attempt or a connection that ended with `rc` is said as. Asks
// nothing of the network: a lookup may wait for a nameserver for minutes,
// and the lock is the monitor's too.
std::string failure(int rc, int saved_errno, bool was_connected) {
    std::string refusal, tls_error;
    {
        std::lock_guard<std::mutex> hold(client->lock);
        refusal = client->refusal;
    }
    {
        std::lock_guard<std::mutex> hold(client->tls_lock);
        tls_error = client->tls_error;
    }
    if (!refusal.empty())
        return refusal;
    if (rc == MOSQ_ERR_TLS)
        return "TLS: " + (tls_error.empty() ? std::string("the handshake failed") : tls_error);
    return (was_connected ? "lost " : "cannot connect to ") + client->where + ": " +
           mqtt_reason(rc, saved_errno);
}

// How long a connection lasts before a take-over said is over although the
// other guard still runs: nobody takes this one any more.
const int lasting_seconds = mqtt_lasting_seconds;

double seconds_up() {
    return std::chrono::duration<double>(steady::now() - client->accepted).count();
}

// Whether the connection has lasted long enough that nobody takes it over:
// said as connected then. Called with the lock held.
void check_lasting() {
    if (!client->connected)
        return;
    if (client->taken_over && seconds_up() >= lasting_seconds) {
        client->taken_over = false;
        say_state("connected to " + client->where, SAY_INFO);
    }
    if (mqtt_close_lasts(client->closes, seconds_up()))
        say_state("connected to " + client->where + " for " + std::to_string(lasting_seconds) +
                      " s: no other client takes this guard's id any more",
                  SAY_INFO);
}

// The network thread: connect, serve, and after any failure try again,
// 1 s doubling to 60 s, for ever. A connection that stayed up for the
// longest wait starts the next round at 1 s; one that fails at once (a
// broker that accepts and then talks nonsense) does not make the guard
// reconnect every second.
void serve() {
    int wait_seconds = 1;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(client->lock);
            client->refusal.clear();
        }
        {
            std::lock_guard<std::mutex> hold(client->tls_lock);
            client->tls_error.clear();
        }
        int rc = mosquitto_connect(client->mosq, client->settings.host.c_str(),
                                   client->settings.port, keepalive_seconds);
        int saved_errno = errno;
        bool was_connected = false;
        steady::time_point since = steady::now();
        if (rc == MOSQ_ERR_SUCCESS) {
            // The loop wakes for the keep-alive, for our publishes (libmosquitto's
            // own pipe) and for what the broker sends.
            while ((rc = mosquitto_loop(client->mosq, keepalive_seconds * 1000 / 2, 1)) ==
                   MOSQ_ERR_SUCCESS) {
                bool clash;
                {
                    std::lock_guard<std::mutex> hold(client->lock);
                    was_connected = was_connected || client->connected;
                    clash = client->taken_over && client->connected;
                }
                // The other guard gone, the take-over is over at once (its
                // word must not stay in orvexctl status). Asked without the
                // lock: it reads the registry's files.
                bool over = clash && client->settings.rival && client->settings.rival().empty();
                std::lock_guard<std::mutex> hold(client->lock);
                if (over && client->taken_over && client->connected) {
                    client->taken_over = false;
                    say_state("connected to " + client->where, SAY_INFO);
                }
                check_lasting();
            }
            // No DISCONNECT: the broker must keep our last will for the next
            // connection's sake, and the socket is gone or useless anyway.
            saved_errno = errno;
            std::lock_guard<std::mutex> hold(client->lock);
            was_connected = was_connected || client->connected;
            if (client->connected)
                client->since = time(nullptr);
            client->connected = false;
        }
        std::string why = failure(rc, saved_errno, was_connected);
        // A take-over is named only when it is one: another guard of this
        // board publishes with this guard's id (MQTT 3.1.1 gives no reason
        // for a close, and a flaky link closes connections too). Each other
        // loss is said, once per loss: a connection between two makes them
        // two states.
        // Without such a guard, the pattern of the closes may still tell one
        // (CloseWatch): said once as a likelihood, naming what to check.
        bool lost = was_connected && rc == MOSQ_ERR_CONN_LOST;
        std::string rival = lost && client->settings.rival ? client->settings.rival() : "";
        {
            std::lock_guard<std::mutex> hold(client->lock);
            if (!rival.empty()) {
                if (!client->taken_over)
                    say_state(client->where +
                                  " closes this guard's connection: another client connects with "
                                  "its id (" +
                                  mqtt_client_id(client->settings) + "), the guard of " + rival +
                                  ", which publishes on the same TOPIC; give each guard its own",
                              SAY_WARNING);
                client->taken_over = true;
                client->closes = CloseWatch();
            } else {
                client->taken_over = false;
                CloseVerdict v = CloseVerdict::loss;
                if (lost)
                    v = mqtt_close_lost(client->closes, seconds_up());
                else
                    client->closes = CloseWatch();
                if (v == CloseVerdict::likely_takeover)
                    say_state(client->where + " closed this guard's connection within " +
                                  std::to_string(mqtt_closed_soon_seconds) +
                                  " s of accepting it, " + std::to_string(mqtt_closes_in_a_row) +
                                  " times in a row: most likely another client connects with "
                                  "its id (" +
                                  mqtt_client_id(client->settings) +
                                  "), a guard on another board with the same host name and "
                                  "TOPIC, or one that keeps no registry of guards here; check "
                                  "the host name and TOPIC of the other guards. Not said again "
                                  "while it lasts",
                              SAY_WARNING);
                else if (v == CloseVerdict::loss)
                    say_state(why, SAY_WARNING);
            }
        }
        if (was_connected && steady::now() - since >= std::chrono::seconds(retry_max_seconds))
            wait_seconds = 1;
        std::this_thread::sleep_for(std::chrono::seconds(wait_seconds));
        wait_seconds = std::min(2 * wait_seconds, retry_max_seconds);
    }
}

// Publishes at once when connected, nothing waits and libmosquitto has room
// (mqtt_unsent_max); otherwise keeps the message. Called with the lock held.
void give(MqttMessage m, bool reading) {
    if (client->connected) {
        publish_waiting();
        if (nothing_waits() && room() && publish(m))
            return;
    }
    keep(std::move(m), reading);
}

// A broker that takes nothing more while connected (it stopped reading) is
// said once per connection. A burst fills libmosquitto's part for a moment
// with a broker that reads well: said only when nothing has gone for a
// while (the clock is read only then, while messages wait). Called with the
// lock held.
void check_holding() {
    if (client->connected && !room() && !client->holding &&
        steady::now() - client->taken >= std::chrono::seconds(stuck_seconds)) {
        client->holding = true;
        say_warning("mqtt: %s takes nothing more, %d messages unsent; the newest reading of each "
                    "topic and at most %d danger reports and alerts wait",
                    client->where.c_str(), mqtt_unsent_max, mqtt_events_max);
    }
}

// What the monitor gave in this turn, not yet handed to the network thread:
// the monitor's alone, so that a reading costs no lock and no wake of
// libmosquitto. mqtt_hand_over empties it once per turn.
struct Turn {
    // The newest value of each reading topic in the turn: the state the
    // broker would keep of it anyway. A few entries, kept for their
    // buffers; `fresh` says which the turn set.
    struct Reading {
        std::string name, value;
        bool fresh = false;
    };
    std::vector<Reading> readings;
    int fresh = 0;
    // Danger reports, alerts and the changes of the link and hush states,
    // in the order they came.
    enum What { MESSAGE, LINK, HUSH, AVAILABLE };
    struct Event {
        What what;
        MqttMessage message; // MESSAGE
        bool on;             // LINK, HUSH, AVAILABLE
    };
    std::deque<Event> events;
    int messages = 0; // the MESSAGE events
};

Turn turn;

// What waits for the broker: the turn's and the network thread's. Called by
// the monitor with the lock held.
int waiting() {
    // A topic whose newest value waits already is one message, whatever
    // the turn gave of it since.
    int fresh = 0;
    for (const Turn::Reading &r : turn.readings)
        fresh += r.fresh && client->readings.count(topic(r.name)) == 0;
    return fresh + turn.messages +
           int(client->readings.size() + client->events.size() + client->unsent.size());
}

// Keeps an event of the turn; past mqtt_events_max messages in one turn the
// oldest goes, said once per outage as when the broker is away.
void add_event(Turn::Event e) {
    if (e.what == Turn::MESSAGE && turn.messages >= mqtt_events_max) {
        auto oldest = std::find_if(turn.events.begin(), turn.events.end(),
                                   [](const Turn::Event &x) { return x.what == Turn::MESSAGE; });
        turn.events.erase(oldest);
        turn.messages--;
        std::lock_guard<std::mutex> hold(client->lock);
        say_dropping();
    }
    if (e.what == Turn::MESSAGE)
        turn.messages++;
    turn.events.push_back(std::move(e));
}

} // namespace

std::string mqtt_reason(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(saved_errno);
    // libmosquitto leaves the resolver's own code (EAI_*, negative) in errno.
    if (rc == MOSQ_ERR_EAI)
        return saved_errno < 0 ? gai_strerror(saved_errno) : "the name did not resolve";
    // libmosquitto 2.0 has no words for its own keep-alive time-out.
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "no answer to the keep-alive ping";
    return mosquitto_strerror(rc);
}

std::string mqtt_client_id(const MqttSettings &s) {
    return mqtt_id("orvex-" + s.host_name + "-" + s.topic);
}

bool mqtt_start(const MqttSettings &s) {
    mosquitto_lib_init();
    client = new Client; // lives as long as the guard
    client->settings = s;
    client->where = s.host + ":" + std::to_string(s.port);
    client->mosq = mosquitto_new(mqtt_client_id(s).c_str(), true, nullptr);
    if (client->mosq == nullptr) {
        say_errno("mqtt");
        return false;
    }
    // The monitor publishes from its own thread: libmosquitto must expect it.
    mosquitto_threaded_set(client->mosq, true);
    std::string will = topic("availability");
    mosquitto_will_set(client->mosq, will.c_str(), 7, "offline", 1, true);
    if (!s.username.empty())
        mosquitto_username_pw_set(client->mosq, s.username.c_str(),
                                  s.password.empty() ? nullptr : s.password.c_str());
    if (!s.cafile.empty() && mosquitto_tls_set(client->mosq, s.cafile.c_str(), nullptr, nullptr,
                                               nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        say_error("mqtt: CAFILE %s cannot be used", s.cafile.c_str());
        return false;
    }
    mosquitto_connect_callback_set(client->mosq, on_connect);
    mosquitto_disconnect_callback_set(client->mosq, on_disconnect);
    mosquitto_message_callback_set(client->mosq, on_message);
    mosquitto_publish_callback_set(client->mosq, on_publish);
    // QoS 1 messages past this many unacknowledged wait inside libmosquitto
    // (its default, said here because it is part of mqtt_unsent_max).
    mosquitto_int_option(client->mosq, MOSQ_OPT_SEND_MAXIMUM, 20);
    mosquitto_log_callback_set(client->mosq, on_log);
    std::thread(serve).detach();
    return true;
}

bool mqtt_on() { return client != nullptr; }

void mqtt_reading(const char *name, const std::string &value) {
    if (client == nullptr)
        return;
    auto r = std::find_if(turn.readings.begin(), turn.readings.end(),
                          [name](const Turn::Reading &x) { return x.name == name; });
    if (r == turn.readings.end()) {
        turn.readings.emplace_back();
        r = turn.readings.end() - 1;
        r->name = name;
    }
    r->value = value;
    if (!r->fresh)
        turn.fresh++;
    r->fresh = true;
}

void mqtt_danger() {
    if (client != nullptr)
        add_event({Turn::MESSAGE, {topic("danger"), "ON", 1, false}, false});
}

void mqtt_link(bool up) {
    if (client != nullptr)
        add_event({Turn::LINK, {}, up});
}

int mqtt_hush_presses() {
    if (client == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(client->lock);
    int n = client->presses;
    client->presses = 0;
    return n;
}

void mqtt_hush(bool on) {
    if (client != nullptr)
        add_event({Turn::HUSH, {}, on});
}

void mqtt_available(bool on) {
    if (client != nullptr)
        add_event({Turn::AVAILABLE, {}, on});
}

void mqtt_alert(const std::string &subject, const std::string &text, bool test) {
    if (client == nullptr)
        return;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &tm);
    nlohmann::json alert = {{"subject", subject}, {"text", text}, {"time", when}};
    if (test)
        alert["test"] = true;
    // Report text may hold bytes that are no UTF-8: replaced, never thrown on.
    add_event({Turn::MESSAGE,
               {topic("alert"),
                alert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 1, false},
               false});
}

void mqtt_hand_over() {
    if (client == nullptr || (turn.events.empty() && turn.fresh == 0))
        return;
    std::lock_guard<std::mutex> hold(client->lock);
    // The readings first: an alert follows the reading that set it off, as
    // when each went on its own.
    for (Turn::Reading &r : turn.readings)
        if (r.fresh) {
            give({topic(r.name), r.value, 0, false}, true);
            r.fresh = false;
        }
    turn.fresh = 0;
    for (Turn::Event &e : turn.events) {
        if (e.what == Turn::MESSAGE) {
            give(std::move(e.message), false);
            continue;
        }
        // A state: it goes as soon as it may, or with the others on the
        // next connection.
        bool &state = e.what == Turn::LINK   ? client->link_up
                      : e.what == Turn::HUSH ? client->hushed
                                             : client->available;
        state = e.on;
        if (client->connected) {
            (e.what == Turn::LINK   ? client->link_waiting
             : e.what == Turn::HUSH ? client->hush_waiting
                                    : client->available_waiting) = true;
            publish_waiting();
        }
    }
    turn.events.clear();
    turn.messages = 0;
    check_holding();
}

MqttState mqtt_state() {
    MqttState s;
    if (client == nullptr)
        return s;
    std::lock_guard<std::mutex> hold(client->lock);
    s.on = true;
    s.connected = client->connected;
    s.broker = client->where;
    s.since = client->since;
    s.said = client->said;
    s.waiting = waiting();
    return s;
}

int mqtt_queued() {
    if (client == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(client->lock);
    return waiting();
}
