// settings: module "mqtt" of orvex.conf, each value checked before it is used.
#include "libconf/libconf.h"
#include "mqtt/mqtt.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// At most five digits keeps std::stoi within int (99999 at most), so the callers can convert
// without an exception; a sign, a space or an empty value is refused here.
bool digits_only(const std::string &v) {
    return !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
}

// A topic prefix as MQTT subscribers write it: no wildcards, no empty level.
std::string topic_problem(const std::string &key, const std::string &v, bool may_be_empty) {
    if (v.empty() && may_be_empty)
        return "";
    // The empty test stands first because front() and back() are undefined on an empty string.
    if (v.empty() || v.find_first_of("+#") != std::string::npos || v.front() == '/' ||
        v.back() == '/' || v.find("//") != std::string::npos)
        return key +
               " must be a topic without + or #, and without a / at its start, its end or "
               "twice in a row, got '" +
               v + "'";
    return "";
}

// The secret in a file that only its owner may read: its first line.
std::string read_secret(const std::string &key, const std::string &path, std::string &secret) {
    std::string problem = conf_read_secret(key, path, secret, "mqtt-password");
    if (!problem.empty())
        return problem;
    // A file that reads well but yields an empty secret is turned into an error here, so success
    // means that a password was set.
    return secret.empty() ? key + " " + path + ": holds no password on its first line" : "";
}

// Gives the six bits a base64 character stands for, or -1 for any other character, the padding '='
// included.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

} // namespace

bool mqtt_holds_certificate(const std::string &text) {
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    // Each BEGIN line is tried in turn, so a block that does not decode does not hide a good one
    // after it.
    for (size_t b = text.find(begin); b != std::string::npos; b = text.find(begin, b + 1)) {
        size_t e = text.find(end, b);
        // No END after this BEGIN means none after a later one either, so the search can stop.
        if (e == std::string::npos)
            return false;
        // The first byte of the body: a DER certificate starts with a SEQUENCE (0x30).
        int bits[2], n = 0;
        bool clean = true;
        for (size_t i = b + begin.size(); i < e && n < 2; i++) {
            char c = text[i];
            if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
                continue;
            int v = base64_value(c);
            if (v < 0) {
                clean = false;
                break;
            }
            bits[n++] = v;
        }
        // Two characters carry 12 bits, of which the top 8 are the first byte: "MI" gives 12 and
        // 8, and (12 << 2) | (8 >> 4) is 48, or 0x30. The rest of the body is not decoded.
        if (clean && n == 2 && ((bits[0] << 2) | (bits[1] >> 4)) == 0x30)
            return true;
    }
    return false;
}

// Handles one key at a time and knows nothing of the others; rules that span keys are left to
// mqtt_check. PASSWORD and PASSWORD_FILE fill the same field, so the later call wins.
std::string mqtt_setting(MqttSettings &s, const std::string &key, const std::string &value) {
    if (key == "HOST") {
        if (value.empty())
            return "HOST must not be empty";
        if (value.find("://") != std::string::npos)
            return "HOST is a host name or address, not a URL, got '" + value + "'";
        s.host = value;
    } else if (key == "PORT") {
        // digits_only must come first: std::stoi throws on text without a number.
        if (!digits_only(value) || std::stoi(value) < 1 || std::stoi(value) > 65535)
            return "PORT must be a port number from 1 to 65535, got '" + value + "'";
        s.port = std::stoi(value);
    } else if (key == "TOPIC") {
        std::string problem = topic_problem(key, value, false);
        if (!problem.empty())
            return problem;
        s.topic = value;
        // Lets mqtt_check tell a TOPIC written as "orvex" from the default of the same value,
        // which a named kitchen replaces.
        s.topic_given = true;
    } else if (key == "DISCOVERY") {
        std::string problem = topic_problem(key, value, true);
        if (!problem.empty())
            return problem;
        s.discovery = value;
    } else if (key == "USERNAME") {
        s.username = value;
    } else if (key == "PASSWORD") {
        s.password = value;
    } else if (key == "PASSWORD_FILE") {
        return read_secret(key, value, s.password);
    } else if (key == "CAFILE") {
        s.cafile = value;
    } else if (key == "HUSH_BUTTON") {
        std::string v = value;
        // tolower is undefined for negative values, hence the cast; the copy keeps the value as
        // written for the message.
        for (char &c : v)
            c = char(tolower(static_cast<unsigned char>(c)));
        if (v != "yes" && v != "no")
            return "HUSH_BUTTON must be yes or no, got '" + value + "'";
        s.hush_button = v == "yes";
    }
    return "";
}

// To be called once every setting is in, as it compares fields that arrive in any order, and may
// still change topic and password.
std::string mqtt_check(MqttSettings &s) {
    if (s.host.empty())
        return "HOST is missing";
    if (!s.topic_given && !s.kitchen.empty())
        s.topic = "orvex/" + mqtt_id(s.kitchen);
    if (!s.cafile.empty()) {
        FILE *f = fopen(s.cafile.c_str(), "re");
        if (f == nullptr)
            return "CAFILE " + s.cafile + ": " + strerror(errno);
        std::string text;
        char buf[4096];
        size_t n;
        // The size is tested before each append, so a huge or endless file costs little more than
        // 16 MiB of memory.
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (16u << 20))
            text.append(buf, n);
        fclose(f);
        if (!mqtt_holds_certificate(text))
            return "CAFILE " + s.cafile + " holds no PEM certificate";
    }
    if (!s.password.empty() && s.username.empty())
        return "PASSWORD needs USERNAME";
    // Under systemd the password comes best as a credential (LoadCredential=):
    // the service gets a copy of its own, nobody else reads it.
    const char *credentials = getenv("CREDENTIALS_DIRECTORY");
    std::string credential =
        credentials != nullptr ? std::string(credentials) + "/mqtt-password" : "";
    // A password from the settings goes before the credential, and a missing credential is no
    // error; one that exists but has an empty first line fails the check.
    if (!s.username.empty() && s.password.empty() && !credential.empty() &&
        access(credential.c_str(), F_OK) == 0)
        return read_secret("the credential mqtt-password", credential, s.password);
    return "";
}
