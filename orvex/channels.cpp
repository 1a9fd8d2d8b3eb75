// channels: the heartbeat and the push messages, as the loop drives them.
#include "orvex/channels.h"

#include "orvex/logfile.h"
#include "orvex/watch.h"

#include <nlohmann/json.hpp>

// MQTT does not count here: options with just an MQTT host give false.
bool channels_wanted(const Options &options) {
    return !options.heartbeat.url.empty() || !options.push.url.empty();
}

void channels_mail_refused(const Options &options, bool refused, const std::string &text) {
    std::string subject = refused ? "mail is refused" : "mail goes out again";
    // An unnamed kitchen adds no empty brackets; with the name "North" the subject reads "mail is
    // refused [North]".
    if (!options.kitchen.empty())
        subject += " [" + options.kitchen + "]";
    watch_notice(subject, text, refused ? "threshold" : "all_clear");
}

bool guard_sees(const LinkWatch &w) { return w.fd >= 0 && !w.silent && !logfile_failing(); }

namespace {
// Empty until channels_peer sets them; channels_json reads them at each call, so a line built
// before that call carries empty peers.
std::string peer_registry, peer_own, peer_mqtt;
}

void channels_peer(const std::string &registry, const std::string &own,
                   const std::string &mqtt_shared) {
    peer_registry = registry;
    peer_own = own;
    peer_mqtt = mqtt_shared;
}

std::string channels_json(const Options &options) {
    nlohmann::json j;
    j["kitchen"] = options.kitchen;
    const MqttSettings &m = options.mqtt;
    // An empty host means MQTT is off. The null is wrapped as json so that both arms of the
    // conditional have one type.
    j["mqtt"] = m.host.empty() ? nlohmann::json(nullptr)
                               : nlohmann::json{{"host", m.host},
                                                {"port", m.port},
                                                {"topic", m.topic},
                                                {"topic_given", m.topic_given},
                                                {"discovery", m.discovery},
                                                {"username", m.username},
                                                {"password", m.password},
                                                {"cafile", m.cafile},
                                                {"silence_seconds", m.silence_seconds},
                                                {"host_name", m.host_name},
                                                {"kitchen", m.kitchen},
                                                {"hush_button", m.hush_button}};
    const HeartbeatSettings &h = options.heartbeat;
    j["heartbeat"] = h.url.empty() ? nlohmann::json(nullptr)
                                   : nlohmann::json{{"url", h.url}, {"seconds", h.seconds}};
    // Unlike the channels, peers is an object even when nothing was set, its strings then empty.
    j["peers"] = {{"registry", peer_registry}, {"own", peer_own}, {"mqtt", peer_mqtt}};
    const PushSettings &p = options.push;
    j["push"] = p.url.empty() ? nlohmann::json(nullptr)
                              : nlohmann::json{{"url", p.url}, {"token", p.token}};
    // Indent -1 keeps the result on one line. With replace, bytes that are not UTF-8 become
    // U+FFFD, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string channel_host(const std::string &url) {
    size_t start = url.find("://");
    if (start == std::string::npos)
        return "";
    start += 3;
    // The authority is cut out before the search for "@", so one in a path or query is not taken
    // for the end of a login.
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}
