// channels: the heartbeat and the push messages, as the loop drives them.
#include "orvex/channels.h"

#include "orvex/logfile.h"
#include "orvex/watch.h"

bool channels_wanted(const Options &options) {
    return !options.heartbeat.url.empty() || !options.push.url.empty();
}

PushKind alert_push_kind(Alert alert) {
    switch (alert) {
    case Alert::danger:
        return PushKind::danger;
    case Alert::threshold:
        return PushKind::threshold;
    case Alert::silence:
        return PushKind::silence;
    case Alert::restored:
        return PushKind::back;
    case Alert::test:
        return PushKind::test;
    case Alert::all_clear:
        break;
    }
    return PushKind::all_clear;
}

long channel_push(const PushSettings &push, const std::string &kitchen, const std::string &subject,
                  const std::string &text, PushKind kind) {
    if (push.url.empty() || !http_on())
        return 0;
    // A phone shows the text without the subject's context: which kitchen,
    // when a board guards several (the one guard of a board has no name).
    std::string body = kitchen.empty() ? text : text + "\n" + kitchen;
    return http_send(push_request(push, subject, body, kind));
}

void channels_mail_refused(const Options &options, bool refused, const std::string &text) {
    std::string subject = refused ? "mail is refused" : "mail goes out again";
    if (!options.kitchen.empty())
        subject += " [" + options.kitchen + "]";
    mqtt_alert(subject, text);
    watch_notice(subject, text, refused ? "threshold" : "all_clear");
    channel_push(options.push, options.kitchen, subject, text,
                 refused ? PushKind::threshold : PushKind::all_clear);
}

bool guard_sees(const LinkWatch &w) { return w.fd >= 0 && !w.silent && !logfile_failing(); }

void heartbeat_turn(Heartbeat &h, bool seeing, steady::time_point now) {
    heartbeat_seeing(h, seeing, now);
    std::string url = heartbeat_due(h, now);
    if (!url.empty() && http_on())
        http_send(heartbeat_request(url));
}
