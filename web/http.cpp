// http: requests, answers and HTTP Basic, for a server that speaks GET alone.
#include "libconf/libconf.h"
#include "web/web.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Reads a request's head, decides who may see the answer, and builds the answer's text.
// parse_request splits the head into a Request; its host is what host_allowed judges, its
// authorization what basic_allows judges, and its query what query_value searches. http_answer
// adds the body's length and leaves the rest of the head to http_head. The functions keep no state
// between calls, so what ties them together is the Request and the order in which the caller asks.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Gathers six bits a letter and gives out a byte whenever eight are there. "TWE=" brings 19, 22
// and 4: after the second letter 12 bits hold "M" with 4 left over, after the third 10 bits hold
// "a" with 2 left, and "=" ends it. On a bad letter it returns false with the bytes so far still
// in out.
bool base64_decode(const std::string &in, std::string &out) {
    unsigned bits = 0; // only the last few bits matter
    int have = 0;
    for (char c : in) {
        if (c == '=')
            break;
        int v = base64_value(c);
        if (v < 0)
            return false;
        // At most 12 bits are ever waiting, so 16 are enough and the shift cannot run over.
        bits = ((bits << 6) | unsigned(v)) & 0xffffu;
        have += 6;
        if (have >= 8) {
            have -= 8;
            out.push_back(char((bits >> have) & 0xff));
        }
    }
    return true;
}

const char *reason(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Returns 0 while the blank line that ends the head has not come, so the caller can read more and
// ask again; -1 for a bad first line; 1 when r is filled.
int parse_request(const std::string &head, Request &r) {
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        end = head.find("\n\n");
        if (end == std::string::npos)
            return 0;
    }
    size_t eol = head.find('\n');
    std::string first = head.substr(0, eol);
    if (!first.empty() && first.back() == '\r')
        first.pop_back();
    // The target lies between the first and the last space. "GET /x?a=1 HTTP/1.1" has them at 3
    // and 10, which gives the path "/x" and the query "a=1". With a single space both are the same
    // and the line is refused.
    size_t a = first.find(' '), b = first.rfind(' ');
    if (a == std::string::npos || b == a || first.compare(b + 1, 5, "HTTP/") != 0)
        return -1;
    r = Request();
    r.method = first.substr(0, a);
    r.version = first.substr(b + 1);
    std::string target = first.substr(a + 1, b - a - 1);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (size_t at = eol + 1; at < end;) {
        size_t next = head.find('\n', at);
        std::string line = head.substr(at, next - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        auto is = [&](const char *name) {
            // The colon's place must equal the name's length, so "hostname:" does not pass for
            // "host".
            return colon == strlen(name) && strncasecmp(line.c_str(), name, colon) == 0;
        };
        if (colon != std::string::npos && (is("authorization") || is("host"))) {
            size_t v = line.find_first_not_of(" \t", colon + 1);
            std::string value = v == std::string::npos ? "" : line.substr(v);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            if (is("host")) {
                r.host = value;
                // Tells an empty Host from one that was not sent; the text alone is empty in both
                // cases.
                r.has_host = true;
            } else
                r.authorization = value;
        }
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    return 1;
}

// The first pair with the key wins, and a key without "=" gives the same empty text as a missing
// one. Only the value is decoded; the key is compared as sent.
std::string query_value(const std::string &query, const std::string &key) {
    for (size_t at = 0; at <= query.size();) {
        size_t amp = query.find('&', at);
        std::string pair = query.substr(at, amp - at);
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
            for (size_t i = 0; i < raw.size(); i++) {
                // Two hex digits must follow: "a%20b" gives "a b", while a "%" cut short at the
                // end stays as it is.
                if (raw[i] == '%' && i + 2 < raw.size() + 0 && hex(raw[i + 1]) >= 0 &&
                    hex(raw[i + 2]) >= 0) {
                    out.push_back(char(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
                    i += 2;
                } else
                    out.push_back(raw[i] == '+' ? ' ' : raw[i]);
            }
            return out;
        }
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return "";
}

// An empty password lets nobody in. The user name is not looked at: all after the first colon is
// the password, which may hold colons itself.
bool basic_allows(const std::string &authorization, const std::string &password) {
    if (password.empty() || strncasecmp(authorization.c_str(), "Basic ", 6) != 0)
        return false;
    std::string pair;
    if (!base64_decode(authorization.substr(6), pair))
        return false;
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return false;
    std::string given = pair.substr(colon + 1);
    // The same time for every wrong password of a length.
    unsigned diff = given.size() ^ password.size();
    // The lengths were mixed into diff above, as the index wraps round: "abab" would match "ab"
    // letter for letter, but 4 ^ 2 is not 0.
    for (size_t i = 0; i < given.size(); i++)
        diff |= unsigned(given[i] ^ password[i % password.size()]);
    return diff == 0;
}

// Each line in extra_headers must end in "\r\n", since the head's closing blank line is added
// right after them.
std::string http_answer(int code, const char *type, const std::string &body,
                        const char *extra_headers) {
    return http_head(code, type,
                     ("Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers)
                         .c_str()) +
           body;
}

// Without a Content-Length the closing connection marks the end of the body, which suits an answer
// made in parts. The policy blocks scripts and outside images, so a page that needs them must
// change it here.
std::string http_head(int code, const char *type, const char *extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) +
                       "\r\nContent-Type: " + type +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                       "img-src 'self'\r\n" +
                       extra_headers + "\r\n";
    return head;
}

namespace {

// An address literal as a Host or --listen gives it: "[::1]" or
// "127.0.0.1". Returns the family (AF_INET, AF_INET6) or 0 for none.
int address_literal(const std::string &text, struct in6_addr &out) {
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // As an IPv4-mapped IPv6 address, so that both compare alike.
        memset(&out, 0, sizeof out);
        out.s6_addr[10] = out.s6_addr[11] = 0xff;
        memcpy(&out.s6_addr[12], &v4, 4);
        return AF_INET;
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
        inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &out) == 1)
        return AF_INET6;
    return 0;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

} // namespace

bool host_allowed(const std::string &host, const std::string &listen_host,
                  const std::vector<std::string> &names) {
    // NAME, NAME:PORT, [V6] or [V6]:PORT; the port digits alone.
    std::string name = host;
    size_t colon = name.rfind(':');
    // In "[::1]" the last colon has a "]" after it and is part of the address; in "[::1]:80" it
    // has none and starts the port.
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
        std::string port = name.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        name = name.substr(0, colon);
    }
    if (name.empty())
        return false;
    struct in6_addr given, ours;
    if (address_literal(name, given) != 0) {
        if (loopback_address(name))
            return true;
        std::string l = listen_host;
        if (l.empty() || l == "0.0.0.0" || l == "[::]" || l == "::")
            return true; // every address of the board's
        if (l.find(':') != std::string::npos && l.front() != '[')
            l = "[" + l + "]";
        // Both sides are 16 bytes by now, so one memcmp serves both families.
        return address_literal(l, ours) != 0 && memcmp(&given, &ours, sizeof given) == 0;
    }
    name = lower(name);
    if (name.back() == '.')
        name.pop_back(); // the root's dot: the same name
    if (name == "localhost")
        return true;
    for (const std::string &n : names)
        if (lower(n) == name)
            return true;
    return false;
}

bool loopback_address(const std::string &addr) {
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    std::string a = addr.size() > 2 && addr.front() == '[' ? addr.substr(1, addr.size() - 2) : addr;
    if (inet_pton(AF_INET6, a.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return addr == "localhost";
}

// Returns the problem in words, or empty text when password is filled. An empty password is a
// problem too, since basic_allows would refuse everyone with it.
std::string read_password(const std::string &path, std::string &password) {
    std::string problem = conf_read_secret("", path, password);
    if (!problem.empty())
        return problem;
    return password.empty() ? path + ": holds no password on its first line" : "";
}
