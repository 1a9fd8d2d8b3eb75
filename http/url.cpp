// url: the URLs of the HTTP channels, checked at start-up and named in messages.
#include "http/http.h"

#include <algorithm>
#include <cctype>

namespace {

// A URL taken apart as an HTTP client takes it: SCHEME://[USERINFO@]HOST
// [:PORT][/PATH][?QUERY][#FRAGMENT], HOST a name, an IPv4 address or an
// IPv6 one in brackets.
struct Parsed {
    std::string problem; // why it is no URL; "" when it is one
    // Kept apart from `problem` because http_url_problem has its own message for a missing host.
    bool no_host = false;
    // The scheme in lower case, the host with the brackets of an IPv6 address, the port without
    // its colon and "" when none is given.
    std::string scheme, host, port;
    bool login = false; // a user, a password or an auth parameter
};

// Whether `query` (without its "?") has a parameter named auth, its name
// percent-decoded as a server reads it: ntfy takes ?auth=... for a login.
bool auth_parameter(const std::string &query) {
    // In "x&auth=1" the first pass reads "x", the second starts at 2 and reads "auth". The last
    // parameter sets `start` past the size, which ends the loop.
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find_first_of("&;", start);
        end = end == std::string::npos ? query.size() : end;
        // A parameter without "=" is all name; the min keeps an "=" of a later parameter out of
        // it.
        std::string name = query.substr(start, std::min(query.find('=', start), end) - start);
        std::string decoded;
        for (size_t i = 0; i < name.size(); i++) {
            // "%61uth" decodes to "auth". A "%" without two hex digits stays as it is, and stoi
            // sees only digits it can convert, so it does not throw.
            if (name[i] == '%' && i + 2 < name.size() &&
                isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                decoded += char(std::stoi(name.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += name[i] == '+' ? ' ' : name[i];
            }
        }
        if (decoded == "auth")
            return true;
        start = end + 1;
    }
    return false;
}

bool host_char(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_'; }

// Stops at the first problem and leaves the later fields at their defaults, so they count only
// when `problem` is empty.
Parsed parse(const std::string &url) {
    Parsed p;
    size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) {
        p.problem = "no scheme";
        return p;
    }
    for (size_t i = 0; i < sep; i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(isalpha(c) || (i > 0 && (isdigit(c) || c == '+' || c == '-' || c == '.')))) {
            p.problem = "its scheme is malformed";
            return p;
        }
        p.scheme += char(tolower(c));
    }
    size_t start = sep + 3, end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    // The last "@" divides, so one inside a password stays in the user part. An empty user part or
    // a lone ":" is no login.
    size_t at = authority.rfind('@');
    p.login = at != std::string::npos && at > 0 && authority.substr(0, at) != ":";
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    size_t colon;
    // Brackets are handled first, since the address has colons of its own: "[::1]:8080" gives host
    // "[::1]", colon 5 and port "8080".
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) {
            p.problem = "its IPv6 address has no closing bracket";
            return p;
        }
        for (size_t i = 1; i < close; i++)
            if (!isxdigit(static_cast<unsigned char>(hostport[i])) && hostport[i] != ':' &&
                hostport[i] != '.') {
                p.problem = "its IPv6 address is malformed";
                return p;
            }
        p.host = hostport.substr(0, close + 1);
        if (close + 1 < hostport.size() && hostport[close + 1] != ':') {
            p.problem = "something follows its IPv6 address";
            return p;
        }
        colon = close + 1 < hostport.size() ? close + 1 : std::string::npos;
    } else {
        // Without brackets a second colon stays in the host, where host_char refuses it. An empty
        // host passes here and is caught by `no_host`.
        colon = hostport.rfind(':');
        p.host = hostport.substr(0, colon);
        for (unsigned char c : p.host)
            if (!host_char(c)) {
                p.problem = "its host name holds a character no host name has";
                return p;
            }
    }
    if (colon != std::string::npos) {
        p.port = hostport.substr(colon + 1);
        // At most five digits keeps stol within range; a colon with nothing after it is refused as
        // well.
        bool digits = !p.port.empty() && p.port.size() <= 5 &&
                      std::all_of(p.port.begin(), p.port.end(),
                                  [](unsigned char c) { return isdigit(c) != 0; });
        if (!digits || std::stol(p.port) < 1 || std::stol(p.port) > 65535) {
            p.problem = "its port is no number from 1 to 65535";
            return p;
        }
    }
    p.no_host = p.host.empty() || p.host == "[]";
    if (end != std::string::npos && url[end] != '#') {
        // A "?" behind the "#" belongs to the fragment, which is not sent to the server, so
        // "/#?auth=x" is no login.
        size_t q = url.find('?', end), hash = url.find('#', end);
        if (q != std::string::npos && (hash == std::string::npos || q < hash))
            p.login =
                p.login ||
                auth_parameter(url.substr(q + 1, hash == std::string::npos ? hash : hash - q - 1));
    }
    return p;
}

} // namespace

// Returns the first problem found, or "" for a usable URL. The simple checks run before parse so
// that common mistakes get the clearer message.
std::string http_url_problem(const std::string &key, const std::string &value) {
    // The value is never repeated: a ping URL's path or a topic is the secret.
    if (value.empty())
        return key + " must not be empty";
    if (value.find("://") == std::string::npos)
        return key + " must be a URL starting with http:// or https://";
    for (unsigned char c : value)
        if (c <= ' ' || c >= 0x7f)
            return key + " must be a URL without spaces, control characters or non-ASCII "
                         "characters (percent-encode them)";
    Parsed p = parse(value);
    // "https:///x" names no host: a user meant one there.
    size_t after = value.find("://") + 3;
    if (after >= value.size() || value[after] == '/' || value[after] == '?' ||
        value[after] == '#' || (p.problem.empty() && p.no_host))
        return key + " must name a host, as in https://HOST/PATH";
    if (!p.problem.empty())
        return key + " is not a URL: " + p.problem;
    // The scheme is the one part of the value that a message repeats.
    if (p.scheme != "http" && p.scheme != "https")
        return key + " must be an http:// or https:// URL, got a " + p.scheme + ":// one";
    return "";
}

// Expects a URL that passed http_url_problem: on a malformed one parse stops before it reads the
// query.
bool http_url_has_login(const std::string &url) { return parse(url).login; }

// Names the server for messages without login, path or query; "" when the URL does not parse or
// has no host.
std::string http_url_host(const std::string &url) {
    Parsed p = parse(url);
    if (!p.problem.empty() || p.no_host)
        return "";
    return p.port.empty() ? p.host : p.host + ":" + p.port;
}
