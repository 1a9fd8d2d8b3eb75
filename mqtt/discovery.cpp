// discovery: Home Assistant's MQTT discovery configurations for the guard.
#include "mqtt/mqtt.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace {

// Builds the messages that make the guard appear in Home Assistant as one device with several
// entities, and returns them for the caller to publish. The one-argument mqtt_discovery passes
// report_kinds() to the other, where a sensor per kind and the fixed entities go through the local
// config, which adds the ids, availability topic and device block they share. No state is kept
// between calls: the result follows from the settings and the kinds.
const char *const version = ORVEX_VERSION;

// An entity id's object part, as Home Assistant writes them: lower case,
// digits and _.
std::string entity_slug(const std::string &text) {
    std::string id;
    // Goes byte by byte and, unlike mqtt_id, lowers case and turns '-' into '_': "orvex_Pi-4_co"
    // gives "orvex_pi_4_co".
    for (char c : text)
        id += isalnum(static_cast<unsigned char>(c)) ? char(tolower(static_cast<unsigned char>(c)))
                                                     : '_';
    return id;
}

} // namespace

std::string mqtt_id(const std::string &text) {
    std::string id;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    for (char c : text)
        id += isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return id;
}

std::vector<MqttMessage> mqtt_discovery(const MqttSettings &s) {
    return mqtt_discovery(s, report_kinds());
}

std::vector<MqttMessage> mqtt_discovery(const MqttSettings &s, const Kinds &kinds) {
    std::vector<MqttMessage> out;
    // An empty discovery prefix turns announcing off: the caller gets an empty list.
    if (s.discovery.empty())
        return out;
    // Host "pi.lan" and topic "home/kitchen" give "orvex_pi_lan_home_kitchen". The slash has to
    // go, since node is a single level of the config topic below.
    std::string node = mqtt_id("orvex_" + s.host_name + "_" + s.topic);
    nlohmann::json device = {
        {"identifiers", {"orvex_" + s.host_name + "_" + s.topic}},
        {"name", "orvex kitchen guard (" + (s.kitchen.empty() ? s.topic : s.kitchen) + ")"},
        {"model", "orvex"},
        {"manufacturer", "orvex"},
        {"sw_version", version}};
    // Takes c by value, so the shared keys are added to a copy of the caller's entity.
    auto config = [&](const char *component, const char *object, nlohmann::json c) {
        std::string id = node + "_" + object;
        c["unique_id"] = id;
        // Home Assistant 2025.10 and later: the entity id it creates first,
        // with its domain (object_id is no longer honoured).
        c["default_entity_id"] = std::string(component) + "." + entity_slug(id);
        c["availability_topic"] = s.topic + "/availability";
        c["device"] = device;
        out.push_back({s.discovery + "/" + component + "/" + node + "/" + object + "/config",
                       c.dump(), 1, true});
    };
    auto sensor = [&](const char *object, const char *name, const char *device_class,
                      const char *unit) {
        // The state topic ends in the same word as the config's object, so a kind's name must
        // match the topic its readings are published under.
        nlohmann::json c = {{"name", name},
                            {"state_topic", s.topic + "/" + object},
                            {"unit_of_measurement", unit},
                            {"state_class", "measurement"}};
        // A null class leaves the key out; a JSON string cannot be built from a null pointer.
        if (device_class != nullptr)
            c["device_class"] = device_class;
        if (s.silence_seconds > 0) // no reading for that long: unavailable
            c["expire_after"] = s.silence_seconds;
        config("sensor", object, c);
    };
    for (const Kind &k : kinds)
        sensor(k.name, k.sensor, k.device_class, k.sensor_unit);
    config("binary_sensor", "danger",
           {{"name", "Kitchen danger"},
            {"state_topic", s.topic + "/danger"},
            {"device_class", "gas"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
            {"off_delay", 60}}); // clears itself a minute after the last report
    config("binary_sensor", "link",
           {{"name", "Sensor node link"},
            {"state_topic", s.topic + "/link"},
            {"device_class", "connectivity"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"}});
    if (s.hush_button) {
        // Button and binary sensor share the object "hush"; the component in the config topic and
        // in default_entity_id keeps them apart.
        config("button", "hush",
               {{"name", "Hush threshold mails"},
                {"command_topic", s.topic + "/hush/set"},
                {"payload_press", "PRESS"},
                {"icon", "mdi:bell-sleep"}});
        config("binary_sensor", "hush",
               {{"name", "Hush"},
                {"state_topic", s.topic + "/hush"},
                {"payload_on", "ON"},
                {"payload_off", "OFF"}});
    }
    return out;
}
