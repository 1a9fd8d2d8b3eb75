// orvex-outbox: the demo's mail transfer agent. A sendmail stand-in that
// keeps every message in a local mailbox instead of sending it.
//
//     orvex-outbox [-i] [--] RECIPIENT...
//
// Reads one message on standard input and appends it, in mbox form, to
// $PIGEON_OUTBOX (default ./outbox.mbox). When $PIGEON_OUTBOX_FEED is set it
// also appends one line there, "HH:MM:SS  SUBJECT  TEXT", with the subject
// and the text decoded, so the demo can show each mail as it arrives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string base64_decode(const std::string &s) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *p = c != '\0' ? strchr(alphabet, c) : nullptr;
        if (p == nullptr)
            continue; // line breaks, padding
        v = (v << 6) | unsigned(p - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xff);
        }
    }
    return out;
}

// The header's value with folded lines joined, or "" when it is absent.
std::string header(const std::string &head, const std::string &name) {
    std::string key = "\n" + name + ":";
    size_t p = ("\n" + head).find(key);
    if (p == std::string::npos)
        return "";
    std::string value;
    size_t i = p + key.size() - 1;
    for (;;) {
        size_t e = head.find('\n', i);
        value += head.substr(i, e == std::string::npos ? std::string::npos : e - i);
        if (e == std::string::npos || e + 1 >= head.size() ||
            (head[e + 1] != ' ' && head[e + 1] != '\t'))
            break;
        i = e + 1;
    }
    size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? "" : value.substr(start);
}

// Decodes base64 encoded words; the white space between two of them goes.
std::string decode_words(const std::string &v) {
    std::string out, pending_space;
    size_t i = 0;
    bool after_word = false;
    while (i < v.size()) {
        size_t open = v.find("=?", i);
        size_t b = open == std::string::npos ? open : v.find("?B?", open + 2);
        size_t close = b == std::string::npos ? b : v.find("?=", b + 3);
        if (close == std::string::npos) {
            out += v.substr(i);
            break;
        }
        std::string between = v.substr(i, open - i);
        if (!(after_word && between.find_first_not_of(" \t") == std::string::npos))
            out += between;
        out += base64_decode(v.substr(b + 3, close - b - 3));
        after_word = true;
        i = close + 2;
    }
    return out;
}

std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

bool append(const char *path, const std::string &data) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    flock(fd, LOCK_EX); // pigeons may run side by side
    bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    int recipients = 0;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-')
            recipients++;
    if (recipients == 0) {
        fprintf(stderr, "orvex-outbox: no recipient\n");
        return 64;
    }
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        raw.append(buf, size_t(n));

    // mbox lines end in LF; a line that starts with (quoted) "From " gets one
    // more ">" so it cannot be taken for the start of the next message.
    std::string message;
    for (size_t i = 0; i < raw.size(); i++)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n'))
            message += raw[i];
    std::string quoted;
    for (size_t p = 0; p < message.size();) {
        size_t e = message.find('\n', p);
        std::string line = message.substr(p, e == std::string::npos ? e : e - p + 1);
        size_t gt = line.find_first_not_of('>');
        if (gt != std::string::npos && line.compare(gt, 5, "From ") == 0)
            line = ">" + line;
        quoted += line;
        p = e == std::string::npos ? message.size() : e + 1;
    }
    if (quoted.empty() || quoted.back() != '\n')
        quoted += '\n';
    time_t now = time(nullptr);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", localtime(&now));

    const char *box = getenv("PIGEON_OUTBOX");
    if (!append(box != nullptr ? box : "outbox.mbox",
                std::string("From orvex-outbox ") + stamp + "\n" + quoted + "\n")) {
        perror("orvex-outbox");
        return 74;
    }
    if (const char *feed = getenv("PIGEON_OUTBOX_FEED")) {
        size_t split = message.find("\n\n");
        std::string head = message.substr(0, split);
        std::string body = split == std::string::npos ? "" : message.substr(split + 2);
        if (header(head, "Content-Transfer-Encoding") == "base64")
            body = base64_decode(body);
        char clock[16];
        strftime(clock, sizeof clock, "%H:%M:%S", localtime(&now));
        append(feed, std::string(clock) + "  " + one_line(decode_words(header(head, "Subject"))) +
                         "  " + one_line(body) + "\n");
    }
    return 0;
}
