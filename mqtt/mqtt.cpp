// mqtt: the bounded queue, the libmosquitto client and the discovery configs.
#include "mqtt/mqtt.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// Carries the guard's readings, dangers, link changes and alerts to an MQTT broker through one
// bounded queue. The mqtt_ reporting functions build a Message and hand it to enqueue, which makes
// room if needed and calls flush to publish whatever the connection accepts. libmosquitto's thread
// runs on_connect, which puts the availability, link state and discovery configs ahead of the
// waiting messages and flushes too. Settings are filled by mqtt_setting, checked as a whole by
// mqtt_check and then copied by mqtt_start; until that call creates the client, reporting does
// nothing.
struct Message {
    std::string topic, payload;
    int qos;
    bool retain;
    bool reading; // dropped first when the queue is full
};

// Shared by the monitor (which queues) and libmosquitto's thread (which
// publishes on connection); `lock` guards all of it.
struct Client {
    std::mutex lock;
    struct mosquitto *mosq = nullptr;
    MqttSettings settings;
    std::deque<Message> queue;
    bool connected = false;
    // Set at the first drop and cleared by on_connect, so a long outage prints one line and not
    // one per lost message.
    bool dropping = false;
    // Kept apart from the queue so that on_connect can announce the current state; it starts true,
    // so ON is sent if mqtt_link was never called.
    bool link_up = true;
};

// Null until mqtt_start. The functions that report check it before they call topic(), which
// dereferences it.
Client *client = nullptr;

const char *const version = "0.2.0";

// Topic "kitchen" and name "co" give "kitchen/co". Takes no lock: the settings do not change once
// mqtt_start has copied them.
std::string topic(const std::string &name) { return client->settings.topic + "/" + name; }

// Publishes what waits, oldest first; stops at the first refusal (the
// connection went), which keeps the rest queued. Called with the lock held.
void flush() {
    while (client->connected && !client->queue.empty()) {
        const Message &m = client->queue.front();
        // Success means libmosquitto has taken its own copy, not that the broker has the message.
        // Only then is the front popped, which ends the life of m.
        int rc = mosquitto_publish(client->mosq, nullptr, m.topic.c_str(), int(m.payload.size()),
                                   m.payload.data(), m.qos, m.retain);
        if (rc != MOSQ_ERR_SUCCESS)
            return;
        client->queue.pop_front();
    }
}

void enqueue(Message m) {
    if (client == nullptr)
        return;
    std::lock_guard<std::mutex> hold(client->lock);
    // Makes room for one message before adding it. With danger, co, alert, co2 waiting in a full
    // queue, co goes: it is the oldest reading, though not the oldest message. If no reading
    // waits, the front goes instead, because erasing end() is undefined.
    if (int(client->queue.size()) >= mqtt_queue_max) {
        auto oldest = client->queue.begin();
        while (oldest != client->queue.end() && !oldest->reading)
            ++oldest;
        client->queue.erase(oldest != client->queue.end() ? oldest : client->queue.begin());
        if (!client->dropping) {
            client->dropping = true;
            fprintf(stderr, "mqtt: broker away, %d messages wait; dropping the oldest readings\n",
                    mqtt_queue_max);
        }
    }
    client->queue.push_back(std::move(m));
    // Publishes at once when connected; otherwise the message stays queued for on_connect.
    flush();
}

nlohmann::json device_block() {
    const MqttSettings &s = client->settings;
    // The same identifiers go into each config, which is how Home Assistant groups the entities
    // under one device.
    return {{"identifiers", {"orvex_" + s.host_name + "_" + s.topic}},
            {"name", "orvex kitchen guard (" + s.topic + ")"},
            {"model", "orvex"},
            {"manufacturer", "orvex"},
            {"sw_version", version}};
}

// An id fit for discovery topics and unique_id: letters, digits, _ and -.
std::string object_id(const std::string &text) {
    std::string id;
    // "orvex_pi.lan_home/kitchen" becomes "orvex_pi_lan_home_kitchen". A slash left in would add a
    // level to the discovery topic.
    for (char c : text)
        id += isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return id;
}

// Home Assistant's MQTT discovery: one retained config per entity.
std::vector<Message> discovery() {
    // Runs with the lock held by on_connect, so nothing called from here may take it: std::mutex
    // is not recursive.
    const MqttSettings &s = client->settings;
    std::vector<Message> out;
    if (s.discovery.empty())
        return out;
    std::string node = object_id("orvex_" + s.host_name + "_" + s.topic);
    auto config = [&](const char *component, const char *object, nlohmann::json c) {
        c["unique_id"] = node + "_" + object;
        c["object_id"] = node + "_" + object;
        c["availability_topic"] = topic("availability");
        c["device"] = device_block();
        out.push_back({s.discovery + "/" + component + "/" + node + "/" + object + "/config",
                       c.dump(), 1, true, false});
    };
    auto sensor = [&](const char *object, const char *name, const char *device_class,
                      const char *unit) {
        nlohmann::json c = {{"name", name},
                            {"state_topic", topic(object)},
                            {"unit_of_measurement", unit},
                            {"state_class", "measurement"}};
        if (device_class != nullptr)
            c["device_class"] = device_class;
        if (s.silence_seconds > 0) // no reading for that long: unavailable
            c["expire_after"] = s.silence_seconds;
        config("sensor", object, c);
    };
    // These object names double as state topics, so mqtt_reading must be called with the same
    // names for the values to reach the sensors.
    sensor("temperature", "Room temperature", "temperature", "°C");
    sensor("onboard_temperature", "Node temperature", "temperature", "°C");
    sensor("co", "CO", "carbon_monoxide", "ppm");
    sensor("co2", "CO2", "carbon_dioxide", "ppm");
    config("binary_sensor", "danger",
           {{"name", "Kitchen danger"},
            {"state_topic", topic("danger")},
            {"device_class", "gas"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"off_delay", 60}}); // clears itself a minute after the last report
    config("binary_sensor", "link",
           {{"name", "Sensor node link"},
            {"state_topic", topic("link")},
            {"device_class", "connectivity"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"}});
    return out;
}

void on_connect(struct mosquitto *, void *, int rc) {
    if (rc != 0)
        return; // refused (a bad password, say): libmosquitto tries again
    // This runs on libmosquitto's thread, while the monitor may be in enqueue.
    std::lock_guard<std::mutex> hold(client->lock);
    client->connected = true;
    if (client->dropping) {
        client->dropping = false;
        fprintf(stderr, "mqtt: broker back\n");
    }
    // What a subscriber needs first, ahead of what waited.
    std::vector<Message> first = {{topic("availability"), "online", 1, true, false},
                                  {topic("link"), client->link_up ? "ON" : "OFF", 1, true, false}};
    for (Message &m : discovery())
        first.push_back(std::move(m));
    // Inserted at the front in order: with discovery on, two states and six configs precede the
    // old messages; with it off, just the two states.
    client->queue.insert(client->queue.begin(), first.begin(), first.end());
    flush();
}

void on_disconnect(struct mosquitto *, void *, int) {
    std::lock_guard<std::mutex> hold(client->lock);
    // Stops flush from publishing; the queue is left as it is for the next connection.
    client->connected = false;
}

bool digits_only(const std::string &v) {
    // Five digits at most keep std::stoi within int, and the empty test keeps it from throwing.
    // "99999" passes here and is refused by the port range.
    return !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::string mqtt_setting(MqttSettings &s, const std::string &key, const std::string &value) {
    if (key == "HOST") {
        if (value.empty())
            return "HOST must not be empty";
        s.host = value;
    } else if (key == "PORT") {
        if (!digits_only(value) || std::stoi(value) < 1 || std::stoi(value) > 65535)
            return "PORT must be a port number from 1 to 65535, got '" + value + "'";
        s.port = std::stoi(value);
    } else if (key == "TOPIC") {
        // The empty test must come before back(), which is undefined on an empty string. + and #
        // are subscription wildcards, not allowed in a published topic; a final / would make
        // topic() give "kitchen//co".
        if (value.empty() || value.find_first_of("+#") != std::string::npos || value.back() == '/')
            return "TOPIC must be a topic without + or # and not ending in /, got '" + value + "'";
        s.topic = value;
    } else if (key == "DISCOVERY") {
        // An empty value is accepted: it switches the discovery configs off.
        if (value.find_first_of("+#") != std::string::npos)
            return "DISCOVERY must be a topic prefix without + or #, got '" + value + "'";
        s.discovery = value;
    } else if (key == "USERNAME") {
        s.username = value;
    } else if (key == "PASSWORD") {
        s.password = value;
    } else if (key == "CAFILE") {
        s.cafile = value;
    }
    return "";
}

std::string mqtt_check(const MqttSettings &s) {
    if (s.host.empty())
        return "HOST is missing";
    if (!s.cafile.empty() && access(s.cafile.c_str(), R_OK) != 0)
        return "CAFILE " + s.cafile + ": " + strerror(errno);
    // mqtt_start passes a password on only along with a username, so one without the other would
    // be silently ignored.
    if (!s.password.empty() && s.username.empty())
        return "PASSWORD needs USERNAME";
    return "";
}

bool mqtt_start(const MqttSettings &s) {
    mosquitto_lib_init();
    client = new Client; // lives as long as the guard
    client->settings = s;
    // A broker drops the older of two clients with the same id, so guards on one host need
    // different topics.
    std::string id = object_id("orvex-" + s.host_name + "-" + s.topic);
    client->mosq = mosquitto_new(id.c_str(), true, nullptr);
    if (client->mosq == nullptr) {
        perror("mqtt");
        return false;
    }
    std::string will = topic("availability");
    // The will is part of the connect request, so it must be set before connecting. 7 is the
    // length of "offline"; it is retained on the topic where on_connect puts "online".
    mosquitto_will_set(client->mosq, will.c_str(), 7, "offline", 1, true);
    if (!s.username.empty())
        mosquitto_username_pw_set(client->mosq, s.username.c_str(),
                                  s.password.empty() ? nullptr : s.password.c_str());
    if (!s.cafile.empty() && mosquitto_tls_set(client->mosq, s.cafile.c_str(), nullptr, nullptr,
                                               nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt: CAFILE %s cannot be used\n", s.cafile.c_str());
        return false;
    }
    // Waits 1 second before the first retry, growing to at most 60.
    mosquitto_reconnect_delay_set(client->mosq, 1, 60, true);
    mosquitto_connect_callback_set(client->mosq, on_connect);
    mosquitto_disconnect_callback_set(client->mosq, on_disconnect);
    // A broker that is away now is reached later by the loop's reconnects.
    int rc = mosquitto_connect_async(client->mosq, s.host.c_str(), s.port, 60);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO)
        fprintf(stderr, "mqtt: %s:%d: %s\n", s.host.c_str(), s.port, mosquitto_strerror(rc));
    // Comes last: from here callbacks may run on the new thread, so the client, its settings and
    // the handlers must be in place.
    if (mosquitto_loop_start(client->mosq) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt: the network thread cannot start\n");
        return false;
    }
    return true;
}

bool mqtt_on() { return client != nullptr; }

void mqtt_reading(const char *name, const std::string &value) {
    if (client != nullptr)
        enqueue({topic(name), value, 0, false, true});
}

void mqtt_danger() {
    if (client != nullptr)
        enqueue({topic("danger"), "ON", 1, false, false});
}

void mqtt_link(bool up) {
    if (client == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(client->lock);
        client->link_up = up;
    }
    enqueue({topic("link"), up ? "ON" : "OFF", 1, true, false});
}

void mqtt_alert(const std::string &subject, const std::string &text) {
    if (client == nullptr)
        return;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // "2025-01-31T18:05:09+0100" takes 24 characters and a terminator, within the 32.
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &tm);
    nlohmann::json alert = {{"subject", subject}, {"text", text}, {"time", when}};
    // Report text may hold bytes that are no UTF-8: replaced, never thrown on.
    enqueue({topic("alert"), alert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
             1, false, false});
}

int mqtt_queued() {
    if (client == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(client->lock);
    return int(client->queue.size());
}
