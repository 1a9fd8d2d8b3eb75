// settings: module "mail" of orvex.conf, checked the same way by the guard
// at its start and by pigeon before every delivery.
#include "libconf/libconf.h"
#include "pigeon/pigeon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns the text of module mail into a checked MailSettings. mail_read_conf reads the file, passes
// each key to mail_setting, which stores a value only once it has passed that key's own check, and
// then calls mail_check for the rules that span several keys. Problems travel back as text, with
// "" meaning none, and each caller puts its own context in front. mail_password serves both the
// check and a later login, so both look for the password in the same place.
const char *const mail_keys[] = {"SERVER", "SECURITY", "USER", "PASSWORD_FILE", "CA_FILE"};
// Taken from the array itself, so a key added there is counted without a second edit.
const size_t mail_key_count = sizeof mail_keys / sizeof *mail_keys;

const char mail_credential[] = "mail-password";

namespace {

// Where the password belongs under the shipped unit, as every secret of
// the guard's is given to it: the credential's drop-in.
const char credential_source[] = "/etc/orvex/mail-password";

// False for an empty string and for a blank, since the test is c <= ' '. The unsigned char
// matters: with a signed char, bytes above 0x7f would be negative.
bool printable_ascii(const std::string &v) {
    for (unsigned char c : v)
        if (c <= ' ' || c >= 0x7f)
            return false;
    return !v.empty();
}

// The port of SERVER: digits, 1 to 65535; 0 when it is none.
int port_number(const std::string &v) {
    // At most five digits reach atol, so it cannot overflow; "70000" gets through here and is
    // turned into 0 by the range test below.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    long n = atol(v.c_str());
    return n >= 1 && n <= 65535 ? int(n) : 0;
}

// Splits SERVER into host and port and writes to `s` only after both pass, so a refused value
// leaves the earlier host and port alone. "[::1]:2525" gives "::1" and 2525; "smtp.example.org"
// gives port 0, which mail_port later replaces with the security's own.
std::string server_problem(MailSettings &s, const std::string &v) {
    const std::string form =
        "SERVER must be \"host:port\" (such as \"smtp.example.org:587\"), got '" +
        shown_bytes(v, true) + "'";
    std::string host, port;
    if (!v.empty() && v[0] == '[') { // an IPv6 address: [::1]:2525
        size_t close = v.find(']');
        if (close == std::string::npos)
            return form;
        host = v.substr(1, close - 1);
        // Nothing after the bracket means no port was given, but "[::1]:" with an empty port is
        // refused.
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':')
                return form;
            port = v.substr(close + 2);
            if (port.empty())
                return form;
        }
        struct in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return form;
    } else {
        // An IPv6 address without brackets does not get through: "::1" splits at its last colon
        // into ":" and "1", and ":" is no host name.
        size_t colon = v.rfind(':');
        host = v.substr(0, colon);
        if (colon != std::string::npos) {
            port = v.substr(colon + 1);
            if (port.empty())
                return form;
        }
        if (!valid_host_name(host))
            return form;
    }
    // 0 stands both for no port and for a bad one, so the test below also looks at whether any
    // text was given.
    int n = port.empty() ? 0 : port_number(port);
    if (!port.empty() && n == 0)
        return "SERVER's port must be a number from 1 to 65535, got '" + shown_bytes(port, true) +
               "'";
    s.host = host;
    s.port = n;
    return "";
}

// A file the settings name must be an absolute path (the guard's working
// directory is not the place a person means).
std::string path_problem(const std::string &key, const std::string &v) {
    if (v.size() < 2 || v[0] != '/' || !printable_ascii(v))
        return key + " must be an absolute path, got '" + shown_bytes(v, true) + "'";
    return "";
}

} // namespace

bool mail_loopback(const std::string &host) {
    if (host == "localhost" || host == "::1")
        return true;
    struct in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 &&
           (ntohl(a4.s_addr) >> 24) == 127; // 127.0.0.0/8
}

int mail_port(const MailSettings &s) {
    if (s.port != 0)
        return s.port;
    return s.security == MailSecurity::tls ? 465 : s.security == MailSecurity::none ? 25 : 587;
}

std::string mail_setting(MailSettings &s, const std::string &key, const std::string &value) {
    // Set before the key is looked at, so even a refused value counts as module mail being there.
    s.on = true;
    if (key == "SERVER")
        return server_problem(s, value);
    if (key == "SECURITY") {
        if (value == "starttls")
            s.security = MailSecurity::starttls;
        else if (value == "tls")
            s.security = MailSecurity::tls;
        else if (value == "none")
            s.security = MailSecurity::none;
        else
            return "SECURITY must be \"starttls\", \"tls\" or \"none\", got '" +
                   shown_bytes(value, true) + "'";
        return "";
    }
    if (key == "USER") {
        // It goes into the login as it is: one word of printable text.
        if (value.size() > 256 || value.find_first_of("\r\n") != std::string::npos || value.empty())
            return "USER must be the account's name on one line, got '" + shown_bytes(value, true) +
                   "'";
        s.user = value;
        return "";
    }
    if (key == "PASSWORD_FILE") {
        std::string problem = path_problem(key, value);
        if (problem.empty())
            s.password_file = value;
        return problem;
    }
    if (key == "CA_FILE") {
        std::string problem = path_problem(key, value);
        if (problem.empty())
            s.ca_file = value;
        return problem;
    }
    return "unknown key " + key;
}

// PASSWORD_FILE wins over the systemd credential when both exist. `password` is emptied first and
// again on a failed read, so a caller never finds an old or partial one beside an error.
std::string mail_password(const MailSettings &s, std::string &password) {
    password.clear();
    std::string what = "PASSWORD_FILE", path = s.password_file;
    if (path.empty()) {
        // F_OK asks only whether the credential exists; one that exists but cannot be read goes on
        // to conf_read_secret, which reports that more exactly.
        const char *dir = getenv("CREDENTIALS_DIRECTORY");
        if (dir == nullptr || *dir == '\0' ||
            access((std::string(dir) + "/" + mail_credential).c_str(), F_OK) != 0)
            return "USER needs a password: PASSWORD_FILE, or under systemd the credential " +
                   std::string(mail_credential) + " (" +
                   conf_credential_way(mail_credential, credential_source) + ")";
        what = std::string("the credential ") + mail_credential;
        path = std::string(dir) + "/" + mail_credential;
    }
    // A file the service's own user cannot read (root's, under the shipped
    // unit) says the credential's way, which works there.
    std::string problem =
        conf_read_secret(what, path, password, what == "PASSWORD_FILE" ? mail_credential : nullptr);
    if (!problem.empty()) {
        password.clear();
        return problem;
    }
    if (password.empty())
        return what + " " + path + ": holds no password on its first line";
    return "";
}

std::string mail_check(MailSettings &s) {
    if (!s.on)
        return "";
    // Comes before the loopback test, which needs a host to judge and would otherwise complain
    // about an empty name.
    if (s.host.empty())
        return "no value for SERVER (\"host:port\", such as \"smtp.example.org:587\")";
    if (s.security == MailSecurity::none && !mail_loopback(s.host))
        return "SECURITY \"none\" would send the login and every mail in plain text: only to "
               "a loopback address (127.0.0.1, ::1, localhost), not to " +
               s.host + "; use \"starttls\" or \"tls\"";
    if (!s.password_file.empty() && s.user.empty())
        return "PASSWORD_FILE needs USER";
    if (!s.user.empty()) {
        // Read only to prove that it can be; this copy is dropped, and a login has to call
        // mail_password again.
        std::string password;
        std::string problem = mail_password(s, password);
        if (!problem.empty())
            return problem;
    }
    if (!s.ca_file.empty()) {
        // With O_NONBLOCK, opening a FIFO named by mistake returns at once instead of waiting for
        // a writer; the fstat below then refuses it.
        int fd = open(s.ca_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd < 0)
            return "CA_FILE " + s.ca_file + ": " + strerror(errno);
        bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        close(fd);
        if (!regular)
            return "CA_FILE " + s.ca_file + ": not a regular file";
    }
    return "";
}

std::string mail_read_conf(const std::string &path, MailSettings &s) {
    // Starts from the defaults, so nothing from an earlier read survives, and `on` is false on the
    // early returns below.
    s = MailSettings();
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A file that does not exist is no error: `on` stays false and pigeon goes through sendmail.
    // Other failures to open are reported.
    if (fd < 0)
        return errno == ENOENT ? "" : path + ": " + strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return path + ": not a regular file";
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::string problem = path + ": " + strerror(errno);
            close(fd);
            return problem;
        }
        text.append(buf, size_t(n));
    }
    close(fd);
    ConfModule state;
    std::vector<ConfEntry> entries = conf_entries(text.c_str(), "mail", &state);
    if (state == ConfModule::missing)
        return "";
    // Set before the text is judged, so a module that is there but broken, or empty, is not
    // mistaken for an absent one; an empty one then fails mail_check for want of SERVER.
    s.on = true;
    if (state == ConfModule::unterminated)
        return path + ": module mail has no \"}\"";
    std::vector<std::string> seen;
    for (const ConfEntry &e : entries) {
        if (!e.name.empty() && e.name[0] == '#')
            continue;
        std::string key;
        // Keys match in either case, and the repeat test sees the capitals: "server" after
        // "SERVER" is given twice. Without that test the later value would silently replace the
        // first.
        for (char c : e.name)
            key += char(toupper(static_cast<unsigned char>(c)));
        for (const std::string &k : seen)
            if (k == key)
                return path + ": mail: " + key + " is given twice";
        seen.push_back(key);
        std::string problem = mail_setting(s, key, e.value);
        if (!problem.empty())
            return path + ": mail: " + problem;
    }
    // Waits until the loop has ended because the keys may come in any order: PASSWORD_FILE may
    // stand before the USER it needs.
    std::string problem = mail_check(s);
    return problem.empty() ? "" : path + ": mail: " + problem;
}
