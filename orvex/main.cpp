// orvex: the daemon's start-up. The order of the steps is part of the
// contract: it decides what the starter sees and where messages go.
#include "libconf/libconf.h"
#include "orvex/notify.h"
#include "orvex/orvex.h"
#include "orvex/settings.h"
#include "pigeon/pigeon.h"
#include "serial/serial.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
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

// A threshold is a number: an optional sign, digits, an optional fraction,
// blanks around it. What it means stays as before (its integer part).
std::string number_problem(const std::string &key, const std::string &v) {
    size_t i = v.find_first_not_of(" \t");
    i = i == std::string::npos ? v.size() : i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
        i++;
    size_t digits = i;
    while (i < v.size() && isdigit(static_cast<unsigned char>(v[i])))
        i++;
    bool ok = i > digits;
    if (ok && i < v.size() && v[i] == '.') {
        size_t fraction = ++i;
        while (i < v.size() && isdigit(static_cast<unsigned char>(v[i])))
            i++;
        ok = i > fraction;
    }
    ok = ok && v.find_first_not_of(" \t", i) == std::string::npos;
    return ok ? "" : key + " must be a number, got '" + v + "'";
}

// The address list must be one that pigeon takes: the same rules, one copy.
std::string mail_problem(const std::string &key, const std::string &v) {
    std::vector<std::string> addresses;
    std::string problem = address_list_problem(v, addresses);
    return problem.empty() ? "" : key + " must be an address or a list of them: " + problem;
}

// Module "mqtt": without it (or without its HOST) MQTT stays off. Read from
// the text, so that its absence is no "read module error".
bool load_mqtt(Options &options) {
    std::ifstream in("orvex.conf", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MqttSettings &m = options.mqtt;
    char host[256] = {};
    m.host_name = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "localhost";
    m.silence_seconds = options.silence_seconds;
    ConfModule state;
    conf_lookup(text.c_str(), "mqtt", "HOST", &state);
    if (state == ConfModule::missing)
        return true;
    if (state == ConfModule::unterminated) {
        fprintf(stderr, "read module error: unterminated module \"mqtt\"\n");
        return false;
    }
    bool port_given = false;
    for (const char *key :
         {"HOST", "PORT", "TOPIC", "DISCOVERY", "USERNAME", "PASSWORD", "CAFILE"}) {
        std::optional<std::string> value = conf_lookup(text.c_str(), "mqtt", key);
        if (!value)
            continue;
        port_given = port_given || std::string(key) == "PORT";
        std::string problem = mqtt_setting(m, key, *value);
        if (!problem.empty()) {
            fprintf(stderr, "orvex.conf: mqtt: %s\n", problem.c_str());
            return false;
        }
    }
    if (!port_given && !m.cafile.empty())
        m.port = 8883;
    std::string problem = mqtt_check(m);
    if (!problem.empty()) {
        fprintf(stderr, "orvex.conf: mqtt: %s\n", problem.c_str());
        return false;
    }
    return true;
}

// Loads the four values and the optional ones, each checked: a value that
// would be misread (a threshold of "forty" acting as 0, an address that no
// mail can reach) stops the start with a message naming key and value.
bool load_conf(CONF &conf, Options &options) {
    static const struct {
        const char *key;
        std::string CONF::*field;
        std::string (*problem)(const std::string &key, const std::string &value);
    } settings[] = {
        {"MAIL", &CONF::mail, mail_problem},
        {"TEMPERATURE", &CONF::temperature, number_problem},
        {"CO", &CONF::co, number_problem},
        {"CO2", &CONF::co2, number_problem},
    };
    if (check_conf_file("orvex.conf") != 0)
        return false;
    for (const auto &s : settings) {
        std::optional<std::string> value = read_conf("orvex.conf", "global", s.key);
        if (!value) {
            // Guarding with a missing address or threshold would mean mails
            // that never arrive or alarms that never fire: refuse to start.
            fprintf(stderr, "orvex.conf: no value for %s\n", s.key);
            return false;
        }
        std::string problem = s.problem(s.key, *value);
        if (!problem.empty()) {
            fprintf(stderr, "orvex.conf: %s\n", problem.c_str());
            return false;
        }
        conf.*s.field = *value;
    }
    if (!read_silence(options) || !load_mqtt(options))
        return false;
    // FROM: the sender of the mails, for pigeon (PIGEON_FROM). Providers
    // refuse a From that is not the account's address.
    if (std::optional<std::string> from = read_conf("orvex.conf", "global", "FROM")) {
        std::string problem = address_problem(*from);
        if (!problem.empty()) {
            fprintf(stderr, "orvex.conf: FROM must be an address: %s\n", problem.c_str());
            return false;
        }
        setenv("PIGEON_FROM", from->c_str(), 1);
    }
    return true;
}

const char usage[] =
    "usage: orvex\n"
    "The kitchen guard takes no options. It reads orvex.conf in the directory it is\n"
    "started in, reads the sensor node on %s, appends what it recognises\n"
    "to orvex.log there and mails alerts through pigeon. See the README (installed\n"
    "in the documentation directory, for instance /usr/local/share/doc/orvex).\n";

} // namespace

int main(int argc, char **) {
    // Anything on the command line is a mistake (orvex -h, a file name):
    // say how orvex is used and start nothing.
    if (argc > 1) {
        fprintf(stderr, usage, serial_device);
        return 2;
    }
    // SIGHUP means "reopen the log" to the running guard; until the loop
    // takes it, it waits rather than ending us.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, nullptr);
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
        // The specified line names neither the device nor the reason.
        fprintf(stderr, "serial: cannot open %s: %s\n", serial_device, strerror(errno));
        printf("Unable to open device\n");
        return 1;
    }

    CONF conf;
    Options options;
    if (!load_conf(conf, options))
        return 1;

    DATA data;
    data._time = window_seconds;

    // A failed open leaves the output on the previous standard output; a log
    // that is not a plain file of ours stops the start.
    if (redirect_stdout_to_file(options.log_file) == 2)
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
