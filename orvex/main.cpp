// orvex: the daemon's start-up. The order of the steps is part of the
// contract: it decides what the starter sees and where messages go.
#include "libconf/libconf.h"
#include "orvex/notify.h"
#include "orvex/orvex.h"
#include "serial/serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SILENCE is optional; when given, it must say plainly how many seconds.
bool read_silence(Options &options) {
    std::optional<std::string> value = read_conf("orvex.conf", "global", "SILENCE");
    if (!value)
        return true;
    const std::string &v = *value;
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    size_t lead = digits ? std::min(v.find_first_not_of('0'), v.size() - 1) : 0;
    if (!digits || v.size() - lead > 5 || std::stol(v.substr(lead)) > 86400) {
        fprintf(stderr,
                "orvex.conf: SILENCE must be a number of seconds from 0 to 86400, got '%s'\n",
                v.c_str());
        return false;
    }
    options.silence_seconds = int(std::stol(v.substr(lead)));
    return true;
}

} // namespace

int main() {
    // Raise the priority first, so that a start without the right to do so
    // stops before anything else happens.
    errno = 0;
    if (nice(-20) == -1 && errno != 0) {
        perror("nice");
        return 1;
    }
    // Every step that can fail runs before the starter hears of success:
    // detached, the starter waits for our word (or, under systemd, we stay in
    // the foreground and say READY=1). Messages go to the streams we were
    // started with, as before.
    if (!notify_init())
        detach();

    if (claim_guard("orvex.pid") != 0)
        return 1;
    pid_t holder = 0;
    int fd = claim_device(&holder);
    if (fd < 0) {
        if (errno == EAGAIN) {
            fprintf(stderr, "orvex: already running (pid %d)\n", int(holder));
            return 1;
        }
        printf("Unable to open device\n");
        return 1;
    }

    static const struct {
        const char *key;
        std::string CONF::*field;
    } settings[] = {
        {"MAIL", &CONF::mail},
        {"TEMPERATURE", &CONF::temperature},
        {"CO", &CONF::co},
        {"CO2", &CONF::co2},
    };
    if (check_conf_file("orvex.conf") != 0)
        return 1;
    CONF conf;
    for (const auto &s : settings) {
        std::optional<std::string> value = read_conf("orvex.conf", "global", s.key);
        if (!value) {
            // Guarding with a missing address or threshold would mean mails
            // that never arrive or alarms that never fire: refuse to start.
            fprintf(stderr, "orvex.conf: no value for %s\n", s.key);
            return 1;
        }
        conf.*s.field = *value;
    }
    Options options;
    if (!read_silence(options))
        return 1;

    DATA data;
    data._time = ORVEX_WINDOW_SECONDS;

    // A failed open leaves the output on the previous standard output; a log
    // that is not a plain file of ours stops the start.
    if (redirect_stdout_to_file("orvex.log") == 2)
        return 1;
    // The daemon only ever stops by being killed: a fully buffered log would
    // lose its last lines at every stop and lag behind while running.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (create_mutex() != 0)
        return 1;
    window_flags(data);
    // The timer is forked there, then the starter hears that we run.
    return loop(fd, conf, data, options);
}
