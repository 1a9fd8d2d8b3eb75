// conf: opening orvex.conf once, checking it, and loading every key.
#include "orvex/conf.h"

#include "orvex/hush.h"
#include "orvex/summary.h"

#include "orvex/logfile.h"
#include "pigeon/pigeon.h"
#include "say/say.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// Digits only, at most `max`; -1 otherwise.
long small_number(const std::string &v, long max) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    size_t lead = std::min(v.find_first_not_of('0'), v.size() - 1);
    if (v.size() - lead > 9)
        return -1;
    long n = atol(v.c_str() + lead);
    return n <= max ? n : -1;
}

// The entries of one module, with what the checks need.
struct Module {
    ConfModule state = ConfModule::missing;
    std::vector<ConfEntry> entries;
};

Module module_of(const std::string &text, const char *name) {
    Module m;
    m.entries = conf_entries(text.c_str(), name, &m.state);
    return m;
}

const ConfEntry *find(const Module &m, const std::string &key) {
    for (const ConfEntry &e : m.entries)
        if (key_upper(e.name) == key)
            return &e;
    return nullptr;
}

// The reader takes one entry per line: one written after another's ";" on
// its line is never read. Said, naming it (its name only: a value may be a
// password); `strict`: the first one stops the start, returning 1.
int check_one_per_line(const Module &m, const char *file, const char *module, bool strict) {
    for (const ConfEntry &e : m.entries) {
        size_t eq = e.after.find('=');
        if ((!e.name.empty() && e.name[0] == '#') || eq == std::string::npos ||
            e.after[0] == '#') // a note after an entry, or on a line of its own
            continue;
        std::string dropped = e.after.substr(0, eq);
        dropped.erase(0, dropped.find_first_not_of("; \t")); // "A = 1;; B = 2;"
        dropped.erase(dropped.find_last_not_of(" \t") + 1);
        say(strict ? SAY_ERROR : SAY_WARNING,
            "%s: %s after %s on one line in module %s %s (one entry per line)\n", file,
            dropped.c_str(), e.name.c_str(), module, strict ? "is not read" : "is ignored");
        if (strict)
            return 1;
    }
    return 0;
}

// Checks one entry of module "global" as its row says and sets what the
// row sets. Returns 0, or 1 after a message naming the file, key and value.
int load_key(const ConfKey &k, const std::string &v, const char *name, CONF &conf,
             Options &options) {
    std::string problem;
    long n = 0;
    switch (k.type) {
    case KeyType::addresses:
        problem = mail_problem(k.key, v);
        break;
    case KeyType::number:
        problem = number_problem(k.key, v);
        break;
    case KeyType::count:
        n = small_number(v, k.max);
        if (n < k.min) {
            say_error("%s: %s must be a number of %s from %ld to %ld, got '%s'", name, k.key,
                      k.counted, k.min, k.max, v.c_str());
            return 1;
        }
        break;
    case KeyType::yes_no:
        if (key_upper(v) != "YES" && key_upper(v) != "NO") {
            say_error("%s: %s must be yes or no, got '%s'", name, k.key, v.c_str());
            return 1;
        }
        break;
    case KeyType::name:
        problem = kitchen_name_problem(v);
        if (!problem.empty()) {
            // Shown as a person can read it: no control byte, and no byte
            // of no character, reaches the terminal or the journal.
            say_error("%s: %s %s, got '%s'", name, k.key, problem.c_str(),
                      shown_bytes(v, utf8_repaired(v) != v).c_str());
            return 1;
        }
        break;
    case KeyType::address:
        problem = address_problem(v);
        if (!problem.empty()) {
            say_error("%s: %s must be an address: %s", name, k.key, problem.c_str());
            return 1;
        }
        break;
    case KeyType::http:
        // Each check knows its own keys and passes the other's; neither
        // repeats a value, which may hold a secret (a ping URL, a topic).
        problem = heartbeat_setting(options.heartbeat, k.key, v);
        if (problem.empty())
            problem = push_setting(options.push, k.key, v);
        if (!problem.empty()) {
            say_error("%s: %s", name, problem.c_str());
            return 1;
        }
        return 0;
    case KeyType::factor: {
        double factor = 0;
        if (hush_override_value(v, factor, problem) != 0) {
            say_error("%s: %s", name, problem.c_str());
            return 1;
        }
        break;
    }
    case KeyType::summary: // both checked together, once read
        break;
    case KeyType::path: // conf_device has read it before the rest
    case KeyType::mqtt:
    case KeyType::mail:
        return 0;
    }
    if (!problem.empty()) {
        say_error("%s: %s", name, problem.c_str());
        return 1;
    }
    if (k.text != nullptr)
        conf.*k.text = v;
    if (k.count != nullptr)
        options.*k.count = int(n);
    if (k.policy_count != nullptr)
        options.policy.*k.policy_count = int(n);
    if (k.flag != nullptr)
        options.policy.*k.flag = key_upper(v) == "YES";
    if (k.set != nullptr)
        k.set(options, v);
    return 0;
}

int load_global(const Module &m, const char *name, mode_t mode, CONF &conf, Options &options) {
    for (size_t i = 0; i < conf_key_count; i++) {
        const ConfKey &k = conf_keys[i];
        if (strcmp(k.module, "global") != 0)
            continue;
        const ConfEntry *e = find(m, k.key);
        if (e == nullptr && k.required) {
            // Guarding with a missing address or threshold would mean mails
            // that never arrive or alarms that never fire: refuse to start.
            say_error("%s: no value for %s", name, k.key);
            return 1;
        }
        if (e == nullptr) {
            if (k.absent != nullptr)
                k.absent(options);
            continue;
        }
        if (load_key(k, e->value, name, conf, options) != 0)
            return 1;
    }
    // The channels' secrets: in files of their own or credentials, never in
    // a file others may read; PUSH's token: PUSH_TOKEN_FILE, or the
    // credential push-token.
    // One found where others may read it turns its channel off, never the
    // guard: said as an error, and shown by orvexctl status.
    std::string said, heartbeat_off, push_off;
    std::string problem =
        heartbeat_check(options.heartbeat, unsigned(mode), options.managed, heartbeat_off);
    if (problem.empty())
        problem = push_check(options.push, unsigned(mode), options.managed, said, push_off);
    if (!problem.empty()) {
        say_error("%s: %s", name, problem.c_str());
        return 1;
    }
    for (const std::string &off : {heartbeat_off, push_off})
        if (!off.empty())
            say_error("%s: %s", name, off.c_str());
    if (!said.empty())
        say_info("%s", said.c_str());
    if (!options.summary_period.empty() || !options.summary_at.empty()) {
        std::string problem;
        if (summary_settings(options.summary_period, options.summary_at, options.summary,
                             problem) != 0) {
            say_error("%s: %s", name, problem.c_str());
            return 1;
        }
    }
    // The danger's all clear waits as long as the silence alarm would.
    options.policy.danger_clear_seconds =
        options.silence_seconds > 0 ? options.silence_seconds : 60;
    return 0;
}

// Module "mqtt": without it MQTT stays off; its absence is no error.
int load_mqtt(const Module &m, const char *name, mode_t mode, Options &options) {
    if (m.state == ConfModule::missing)
        return 0;
    if (m.state == ConfModule::unterminated) {
        conf_report_module(m.state, "mqtt", name);
        return 1;
    }
    // Module "mqtt" guards a password: a key that is not meant as written (a
    // CA_FILE that would leave TLS off) or given twice stops the start.
    std::vector<std::string> keys = module_keys("mqtt");
    if (check_keys(m.entries, name, "mqtt", keys, true) != 0 ||
        check_one_per_line(m, name, "mqtt", true) != 0)
        return 1;
    if (find(m, "PASSWORD") != nullptr && find(m, "PASSWORD_FILE") != nullptr) {
        say_error("%s: mqtt: give PASSWORD or PASSWORD_FILE, not both\n", name);
        return 1;
    }
    MqttSettings &s = options.mqtt;
    char host[256] = {};
    s.host_name = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "localhost";
    s.silence_seconds = options.silence_seconds;
    s.kitchen = options.kitchen;
    bool port_given = false;
    for (const std::string &key : keys) {
        const ConfEntry *e = find(m, key);
        if (e == nullptr)
            continue;
        port_given = port_given || key == "PORT";
        std::string problem = mqtt_setting(s, key, e->value);
        if (!problem.empty()) {
            say_error("%s: mqtt: %s\n", name, problem.c_str());
            return 1;
        }
    }
    if (!port_given && !s.cafile.empty())
        s.port = 8883;
    std::string problem = mqtt_check(s);
    if (!problem.empty()) {
        say_error("%s: mqtt: %s\n", name, problem.c_str());
        return 1;
    }
    // A copied configuration (another instance) without its credential: the
    // broker refuses each login, which is better said before it does.
    if (!s.username.empty() && s.password.empty())
        say_info("mqtt: USERNAME without a password (PASSWORD_FILE, or the credential "
                 "mqtt-password, %s): a broker that needs one refuses the login",
                 conf_credential_way("mqtt-password", "/etc/orvex/mqtt-password").c_str());
    // A password others may read is no secret. Under the unit only the
    // credential reaches the guard's user: no file of root's does.
    if (find(m, "PASSWORD") != nullptr && (mode & (S_IRGRP | S_IROTH)) != 0 && options.managed) {
        say_error("%s: mqtt: PASSWORD stands in a file that group or others may read (mode %04o). "
                  "Give the password as the credential mqtt-password: on the first line of "
                  "/etc/orvex/mqtt-password (install -m 0600 /dev/null /etc/orvex/mqtt-password), "
                  "%s, and PASSWORD taken out of %s\n",
                  name, unsigned(mode & 07777),
                  conf_credential_way("mqtt-password", "/etc/orvex/mqtt-password").c_str(), name);
        return 1;
    }
    if (find(m, "PASSWORD") != nullptr && (mode & (S_IRGRP | S_IROTH)) != 0) {
        say_error("%s: mqtt: PASSWORD stands in a file that group or others may read (mode %04o). "
                  "Put the password in a file of its own that only its owner may read and name it "
                  "in PASSWORD_FILE, or under systemd give it as the credential mqtt-password "
                  "(LoadCredential=), or make %s readable by its owner only (chmod 600 %s)\n",
                  name, unsigned(mode & 07777), name, name);
        return 1;
    }
    return 0;
}

// Module "mail": with it pigeon speaks SMTP itself; its absence is no error
// (pigeon then hands each mail to sendmail). Checked as strictly as module
// mqtt, by the checks pigeon makes before each mail: one place.
int load_mail(const Module &m, const char *name, Options &options) {
    if (m.state == ConfModule::missing)
        return 0;
    if (m.state == ConfModule::unterminated) {
        conf_report_module(m.state, "mail", name);
        return 1;
    }
    std::vector<std::string> keys = module_keys("mail");
    if (check_keys(m.entries, name, "mail", keys, true) != 0 ||
        check_one_per_line(m, name, "mail", true) != 0)
        return 1;
    MailSettings &s = options.mail;
    s.on = true;
    for (const std::string &key : keys) {
        const ConfEntry *e = find(m, key);
        if (e == nullptr)
            continue;
        std::string problem = mail_setting(s, key, e->value);
        if (!problem.empty()) {
            say_error("%s: mail: %s\n", name, problem.c_str());
            return 1;
        }
    }
    std::string problem = mail_check(s);
    if (!problem.empty()) {
        say_error("%s: mail: %s\n", name, problem.c_str());
        return 1;
    }
    return 0;
}

} // namespace

// A kitchen's name stands in mail subjects, topics and status lines: a
// short line of printable text.
std::string kitchen_name_problem(const std::string &v) {
    // It stands in every subject: UTF-8 text, counted in characters.
    if (utf8_repaired(v) != v)
        return "must be UTF-8 text";
    size_t characters = 0;
    for (unsigned char c : v)
        characters += (c & 0xc0) != 0x80;
    if (characters == 0 || characters > 64)
        return "must be 1 to 64 characters";
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return "must hold no control character";
    return "";
}

int conf_read(const char *name, ConfFile &file) {
    file = ConfFile();
    // A FIFO would hang the start, a device feed it anything.
    struct stat st;
    int fd = open_regular(name, O_RDONLY, 0, st);
    if (fd == -2)
        return 1;
    if (fd < 0) {
        say_errno("cannot open config file.");
        return 0;
    }
    file.mode = st.st_mode;
    int refused = 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // As sshd with loose key files: another user who can rewrite the
        // address or the thresholds can silence the guard.
        say_error("%s: writable by group or others (mode %04o), refused\n", name,
                  unsigned(st.st_mode & 07777));
        refused = 1;
    } else {
        std::string all;
        char chunk[65536];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) != 0) {
            if (n > 0)
                all.append(chunk, size_t(n));
            else if (errno != EINTR)
                break;
        }
        if (n == 0)
            file.text = std::move(all);
        else
            say_errno("cannot open config file.");
    }
    close(fd);
    return refused;
}

int conf_device(const ConfFile &file, const char *name, std::string &device) {
    device.clear();
    if (!file.text)
        return 0;
    Module global = module_of(*file.text, "global");
    const ConfEntry *e = find(global, "DEVICE");
    if (e == nullptr)
        return 0;
    bool printable = std::all_of(e->value.begin(), e->value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
    if (e->value.size() < 2 || e->value[0] != '/' || !printable) {
        say_error("%s: DEVICE must be the absolute path of the serial device, got '%s'\n", name,
                  e->value.c_str());
        return 1;
    }
    device = e->value;
    return 0;
}

int conf_load(const ConfFile &file, const char *name, CONF &conf, Options &options) {
    Module global;
    if (file.text) {
        global = module_of(*file.text, "global");
        conf_report_module(global.state, "global", name);
        // Module "global": what orvex does not know is said and ignored, as
        // the reader always ignored it; a repeated key keeps its first value.
        check_keys(global.entries, name, "global", module_keys("global"), false);
        check_one_per_line(global, name, "global", false);
    }
    if (load_global(global, name, file.mode, conf, options) != 0)
        return 1;
    if (load_mqtt(module_of(file.text.value_or(""), "mqtt"), name, file.mode, options) != 0)
        return 1;
    return load_mail(module_of(file.text.value_or(""), "mail"), name, options);
}
