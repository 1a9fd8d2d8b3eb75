// push: the guard's alerts as push messages in ntfy's publish protocol.
#include "http/http.h"
#include "libconf/libconf.h"

#include <cstdio>

#include <cstdlib>
#include <unistd.h>

namespace {

// The length of the UTF-8 sequence at `s[i]`, or 0 when it is none
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_length(const std::string &s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means 4. A
    // continuation byte (10 and six bits) matches none and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the string counts as none, which also keeps the loop below
    // inside `s`.
    if (n == 0 || i + n > s.size())
        return 0;
    // The mask keeps the payload bits of the first byte: 0x1f, 0x0f or 0x07 for n = 2, 3 or 4.
    // Bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
    unsigned long cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2)
            return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    // The smallest code point that needs n bytes, indexed by n: C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// `s` as UTF-8, each byte that is none replaced by U+FFFD, at most `max`
// bytes, cut between characters.
std::string as_utf8(const std::string &s, size_t max) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        std::string c = n == 0 ? "\xEF\xBF\xBD" : s.substr(i, n);
        // The limit counts bytes written, not bytes read: a replaced byte grows from one to three.
        // With npos as `max` nothing is cut.
        if (out.size() + c.size() > max)
            break;
        out += c;
        // Only the bad byte itself is skipped, so a valid character right behind it survives.
        i += n == 0 ? 1 : n;
    }
    return out;
}

// Three bytes form a 24-bit number, read out as four 6-bit digits, with "=" for each missing byte.
// "Hi" becomes 0x486900, digits 18, 6 and 36, so "SGk=".
std::string base64(const std::string &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned long v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

} // namespace

// Takes one setting and returns its problem, or "" when it was accepted or the key is none of
// these three. Whether the settings fit together is left to push_check.
std::string push_setting(PushSettings &s, const std::string &key, const std::string &value) {
    if (key == "PUSH") {
        std::string problem = http_url_problem(key, value);
        if (!problem.empty())
            return problem;
        s.url = value;
        s.in_conf = true;
    } else if (key == "PUSH_FILE") {
        // Both keys write s.url, the later one over the earlier, so only the two flags let
        // push_check see that both were given.
        s.in_file = true;
        return http_read_url(key, value, s.url, "push-url");
    } else if (key == "PUSH_TOKEN_FILE") {
        return http_read_secret(key, value, s.token, "push-token");
    }
    return "";
}

// Needs every setting read first. A returned text is a configuration problem; "" may still come
// with `notice` (push works, but has no token) or `off_said` (push was turned off). `managed`
// changes only the advice in the texts.
std::string push_check(PushSettings &s, unsigned conf_mode, bool managed, std::string &notice,
                       std::string &off_said) {
    notice.clear();
    off_said.clear();
    if (s.in_conf && s.in_file)
        return "give PUSH or PUSH_FILE, not both";
    // Under systemd the secrets come best as credentials (LoadCredential=):
    // the service gets a copy of its own, nobody else reads it.
    if (!s.in_conf && !s.in_file) {
        std::string credential = http_credential("push-url");
        if (!credential.empty()) {
            std::string problem = http_read_url("the credential push-url", credential, s.url);
            if (!problem.empty())
                return problem;
        }
    }
    // An exposed login turns the push off, never the guard (heartbeat_check
    // says why).
    if (s.in_conf && (conf_mode & 044) != 0 && http_url_has_login(s.url)) {
        // The mode test looks at the read bits of group and others: 0640 & 044 is 040, 0600 & 044
        // is 0. It concerns PUSH alone, since a URL from PUSH_FILE or a credential does not stand
        // in the configuration file.
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", conf_mode & 07777);
        std::string where = std::string("PUSH holds a login (a user, a password or an auth "
                                        "parameter) and stands in a file that group or others "
                                        "may read (mode ") +
                            mode + ")";
        off_said =
            where +
            ": whoever reads it can send false alerts. Push is off, and the guard watches on "
            "without it, until the login is given where only the guard reads it: " +
            (managed ? "a token as the credential push-token (" +
                           conf_credential_way("push-token", "/etc/orvex/push-token") +
                           ") and PUSH without the login, or the whole URL as the credential "
                           "push-url (LoadCredential=push-url:/etc/orvex/push-url in the same "
                           "drop-in) and PUSH taken out of orvex.conf"
                     : "a token (PUSH_TOKEN_FILE, or the credential push-token) and PUSH without "
                       "the login, or the URL on the first line of a file that only its owner "
                       "may read, named in PUSH_FILE, or under systemd as the credential "
                       "push-url (" +
                           conf_credential_way("push-url", "/etc/orvex/push-url") +
                           ") with PUSH taken out of orvex.conf, or in orvex.conf made "
                           "readable by its owner only");
        s.off = where + (managed ? "; give a token as the credential push-token instead"
                                 : "; give a token (PUSH_TOKEN_FILE, or the credential "
                                   "push-token) instead");
        // The host has to be taken before the URL is cleared; the login does not come along.
        s.off_host = http_url_host(s.url);
        s.url.clear();
        return "";
    }
    // No source gave a URL, so a token alone is a mistake. The exposed login has returned above,
    // so its cleared URL does not end up in this message.
    if (s.url.empty())
        return s.token.empty() ? "" : "PUSH_TOKEN_FILE needs PUSH";
    // A token from PUSH_TOKEN_FILE wins: the credential is looked up only when there is none.
    if (s.token.empty()) {
        std::string credential = http_credential("push-token");
        if (!credential.empty())
            return http_read_secret("the credential push-token", credential, s.token);
    }
    if (s.token.empty() && !http_url_has_login(s.url))
        notice = "push: to " + http_url_host(s.url) +
                 " without a token (PUSH_TOKEN_FILE, or the credential push-token, " +
                 conf_credential_way("push-token", "/etc/orvex/push-token") +
                 "): a server that needs one refuses every alert (401 or 403)";
    return "";
}

// ntfy's scale runs from 1 to 5, with 3 its default, which the all-clear, back and test messages
// get.
int push_priority(PushKind kind) {
    switch (kind) {
    case PushKind::danger:
        return 5;
    case PushKind::threshold:
    case PushKind::silence:
        return 4;
    default:
        return 3;
    }
}

// These are ntfy's emoji short codes: a client shows a known one as a symbol beside the title.
std::string push_tags(PushKind kind) {
    switch (kind) {
    case PushKind::danger:
        return "rotating_light";
    case PushKind::threshold:
        return "warning";
    case PushKind::silence:
        return "mute";
    case PushKind::all_clear:
        return "white_check_mark";
    case PushKind::back:
        return "eyes";
    case PushKind::test:
        return "bell";
    }
    return "";
}

// Makes `text` fit for one header line: printable ASCII passes unchanged, anything else becomes
// RFC 2047 encoded words. A line feed counts as not plain, so it cannot end the header.
std::string push_header_text(const std::string &text) {
    // A plain text that holds "=?" is encoded too, or a reader could take it for an encoded word.
    bool plain = text.find("=?") == std::string::npos;
    for (unsigned char c : text)
        plain = plain && c >= ' ' && c < 0x7f;
    if (plain)
        return text;
    // 45 bytes make 60 base64 digits: with =?UTF-8?B? and ?= a word of 72.
    const size_t word_bytes = 45;
    // 45 is a multiple of 3, so a full word needs no padding, and 72 characters stay under RFC
    // 2047's limit of 75. After as_utf8 each sequence is valid, so `n` below is never 0 and the
    // loop moves on.
    std::string utf8 = as_utf8(text, std::string::npos), out, word;
    for (size_t i = 0; i < utf8.size();) {
        size_t n = utf8_length(utf8, i);
        // A word is closed before the character that would overfill it, so none is split: two-byte
        // characters stop at 44 bytes. Decoders drop the space between adjacent encoded words.
        if (word.size() + n > word_bytes) {
            out += (out.empty() ? "" : " ") + std::string("=?UTF-8?B?") + base64(word) + "?=";
            word.clear();
        }
        word += utf8.substr(i, n);
        i += n;
    }
    if (!word.empty())
        out += (out.empty() ? "" : " ") + std::string("=?UTF-8?B?") + base64(word) + "?=";
    return out;
}

HttpRequest push_request(const PushSettings &s, const std::string &title, const std::string &text,
                         PushKind kind) {
    HttpRequest r;
    r.channel = HttpChannel::push;
    r.post = true;
    r.url = s.url;
    r.headers.push_back("Title: " + push_header_text(title));
    r.headers.push_back("Priority: " + std::to_string(push_priority(kind)));
    r.headers.push_back("Tags: " + push_tags(kind));
    r.headers.push_back("Content-Type: text/plain; charset=utf-8");
    // The token goes in as it is: http_read_secret has already refused bytes that would break a
    // header line.
    if (!s.token.empty())
        r.headers.push_back("Authorization: Bearer " + s.token);
    // The cut is made on the repaired text, so the body stays valid UTF-8 within push_text_max
    // bytes.
    r.body = as_utf8(text, push_text_max);
    return r;
}
