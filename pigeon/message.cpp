// message: composing the mail: headers, encoded words, the base64 body.
#include "pigeon/pigeon.h"

#include <cctype>
#include <cstdio>
#include <sys/random.h>
#include <unistd.h>

namespace {

// RFC 2047: a line that holds encoded words is at most 76 characters long,
// and one encoded word at most 75.
const size_t encoded_line_max = 76;
const size_t encoded_word_max = 75;
// RFC 5322: lines of at most 78 characters where possible.
const size_t header_line_max = 78;

// The length of the valid UTF-8 character at s[i] (RFC 3629: no overlong
// form, no surrogate, nothing past U+10FFFF), or 0 when none starts there.
size_t utf8_at(const std::string &s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf; // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    unsigned char second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 0;
    return n;
}

bool plain_ascii_line(const std::string &s, size_t room) {
    if (s.size() > room || s.find("=?") != std::string::npos) // "=?" would read as an encoded word
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

std::string rfc5322_date(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
    return buf;
}

} // namespace

std::string utf8_repaired(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_at(text, i);
        if (n == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD, the replacement character
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

bool valid_host_name(const std::string &name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos)
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

std::string message_id_domain(const std::string &from, const std::string &host) {
    size_t at = from.rfind('@');
    if (at != std::string::npos && valid_host_name(from.substr(at + 1)))
        return from.substr(at + 1);
    return valid_host_name(host) ? host : "localhost";
}

std::string message_id(const std::string &domain, time_t when) {
    // Should the random part stay zero, the time and the pid still tell
    // messages apart.
    unsigned char random[8] = {};
    ssize_t got = getrandom(random, sizeof random, GRND_NONBLOCK);
    (void)got;
    char id[128];
    snprintf(id, sizeof id, "<%lld.%d.%02x%02x%02x%02x%02x%02x%02x%02x@", (long long)when,
             int(getpid()), random[0], random[1], random[2], random[3], random[4], random[5],
             random[6], random[7]);
    return id + domain + ">";
}

std::string base64(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            v |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string subject_header(const std::string &subject) {
    const std::string prefix = "Subject: ";
    if (plain_ascii_line(subject, header_line_max - prefix.size()))
        return prefix + subject + "\r\n";

    const std::string open = "=?UTF-8?B?", close = "?=";
    // A byte that starts no character still moves the split forward.
    auto char_length = [&](size_t i) { return std::max<size_t>(1, utf8_at(subject, i)); };
    std::string out = prefix;
    size_t line = prefix.size();
    size_t i = 0;
    do {
        if (i > 0) { // each later word on a folded line of its own
            out += "\r\n ";
            line = 1;
        }
        size_t room = std::min(encoded_word_max, encoded_line_max - line);
        size_t max_bytes = (room - open.size() - close.size()) / 4 * 3;
        size_t end = i;
        while (end < subject.size() && end + char_length(end) - i <= max_bytes)
            end += char_length(end);
        std::string word = open + base64(subject.substr(i, end - i)) + close;
        out += word;
        line += word.size();
        i = end;
    } while (i < subject.size());
    return out + "\r\n";
}

std::string to_header(const std::vector<std::string> &addresses) {
    std::string out = "To:";
    size_t line = out.size();
    for (size_t i = 0; i < addresses.size(); i++) {
        bool last = i + 1 == addresses.size();
        std::string item = " " + addresses[i] + (last ? "" : ",");
        // Folded after a comma: the next line starts with the blank.
        if (i > 0 && line + item.size() > header_line_max) {
            out += "\r\n";
            line = 0;
        }
        out += item;
        line += item.size();
    }
    return out + "\r\n";
}

namespace {

// A node that ends its lines with CR LF leaves the CR at the end of the
// report line: no part of a text a person reads (the guard's log and the
// command line keep it).
std::string without_line_end(std::string text) {
    while (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

} // namespace

std::string compose_message(const Mail &mail, const std::string &from, time_t when,
                            const std::string &message_id) {
    std::string m;
    m += "From: " + from + "\r\n";
    m += to_header(mail.recipients.empty() ? std::vector<std::string>{mail.address}
                                           : mail.recipients);
    // The mail says it is UTF-8, so it is: a byte of no character becomes
    // U+FFFD (the log keeps the bytes as they came).
    m += subject_header(utf8_repaired(mail.subject));
    m += "Date: " + rfc5322_date(when) + "\r\n";
    m += "Message-ID: " + message_id + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    // base64 carries any byte, long lines, and lines that start with "." or
    // "From " through every transfer agent unchanged.
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Auto-Submitted: auto-generated\r\n";
    m += "\r\n";
    std::string body = base64(utf8_repaired(without_line_end(mail.text)));
    for (size_t i = 0; i < body.size(); i += 76)
        m += body.substr(i, 76) + "\r\n";
    return m;
}

std::string local_line_ends(const std::string &message) {
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size(); i++)
        if (!(message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n'))
            out += message[i];
    return out;
}
