// pigeon: option checks, message composition and the hand-over to sendmail.
#include "pigeon/pigeon.h"

#include "child/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char usage_line[] = "usage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n";
const int sendmail_timeout_seconds = 30;
// RFC 2047: a line that holds encoded words is at most 76 characters long,
// and one encoded word at most 75.
const size_t encoded_line_max = 76;
const size_t encoded_word_max = 75;

// Length of the UTF-8 character at s[i]: a lead byte with the continuation
// bytes it announces. A byte that starts no valid sequence counts alone, so
// invalid input still moves forward.
size_t char_length(const std::string &s, size_t i) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t want = lead >= 0xf0 && lead <= 0xf7 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (lead >= 0xf8)
        want = 1;
    size_t n = 1;
    while (n < want && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xc0) == 0x80)
        n++;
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

std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) < 0 || buf[0] == '\0')
        return "localhost";
    return buf;
}

std::string message_id(const std::string &host, time_t when) {
    // Should the random part stay zero, the time and the pid still tell
    // messages apart.
    unsigned char random[8] = {};
    ssize_t got = getrandom(random, sizeof random, GRND_NONBLOCK);
    (void)got;
    char id[128];
    snprintf(id, sizeof id, "<%lld.%d.%02x%02x%02x%02x%02x%02x%02x%02x@", (long long)when,
             int(getpid()), random[0], random[1], random[2], random[3], random[4], random[5],
             random[6], random[7]);
    return id + host + ">";
}

} // namespace

std::string shown_address(const std::string &address) {
    std::string out = "'";
    for (unsigned char c : address) {
        if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "'";
}

std::string address_problem(const std::string &address) {
    if (address.empty())
        return "the address is empty";
    std::string named = "the address " + shown_address(address);
    if (address[0] == '-')
        return named + " starts with '-'";
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7f)
            return named + " holds a control character";
        if (c == ' ')
            return named + " holds a blank";
        if (c > 0x7f)
            return named + " holds a byte that is not ASCII";
        // What mail software reads as a display name, a route, a group or
        // a second address: the recipient checked would not be the one used.
        if (strchr("<>()[]\",;:\\", c) != nullptr)
            return named + " holds '" + char(c) + "'";
    }
    size_t at = address.find('@');
    if (at == std::string::npos)
        return named + " has no '@'";
    if (at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos)
        return named + " is not a local part, one '@' and a domain";
    return "";
}

std::string address_list_problem(const std::string &list, std::vector<std::string> &addresses) {
    addresses.clear();
    if (list.empty())
        return "the address is empty";
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = item.find_first_not_of(" \t");
        item = first == std::string::npos
                   ? ""
                   : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (item.empty())
            return "the address list " + shown_address(list) + " has an empty element";
        std::string problem = address_problem(item);
        if (!problem.empty())
            return problem;
        addresses.push_back(item);
        if (comma == std::string::npos)
            return "";
        start = comma + 1;
    }
}

const char *pigeon_usage() {
    return "usage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n"
           "Sends one plain-text mail through the system's sendmail program.\n"
           "  -r ADDRESS  the recipient, or several: \"a@example.org, b@example.org\"\n"
           "  -s SUBJECT  the subject, one line\n"
           "  -t TEXT     the message text\n"
           "  -h          this help\n"
           "Settings: PIGEON_SENDMAIL, the sendmail program (default /usr/sbin/sendmail);\n"
           "PIGEON_FROM, the sender (default orvex@HOSTNAME).\n";
}

int parse_args(int argc, const char *const argv[], Mail &mail, std::string &error) {
    bool seen[3] = {false, false, false};
    std::string *values[3] = {&mail.address, &mail.subject, &mail.text};
    const char *names[3] = {"-r", "-s", "-t"};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0) {
            if (argc == 2)
                return 1;
            error = "-h goes alone";
            return PIGEON_USAGE;
        }
        int which = -1;
        for (int k = 0; k < 3; k++)
            if (strcmp(argv[i], names[k]) == 0)
                which = k;
        if (which < 0) {
            error = argv[i][0] == '-' ? std::string("unknown option '") + argv[i] + "'"
                                      : std::string("unexpected argument '") + argv[i] + "'";
            return PIGEON_USAGE;
        }
        if (seen[which]) {
            error = std::string(names[which]) + " is given twice";
            return PIGEON_USAGE;
        }
        if (i + 1 >= argc) {
            error = std::string(names[which]) + " needs a value";
            return PIGEON_USAGE;
        }
        seen[which] = true;
        *values[which] = argv[++i];
    }
    const char *missing[3] = {"-r ADDRESS is missing", "-s SUBJECT is missing",
                              "-t TEXT is missing"};
    for (int k = 0; k < 3; k++) {
        if (!seen[k]) {
            error = missing[k];
            return PIGEON_USAGE;
        }
    }
    error = address_list_problem(mail.address, mail.recipients);
    if (!error.empty())
        return PIGEON_USAGE;
    if (mail.subject.find_first_of("\r\n") != std::string::npos) {
        error = "the subject holds a line break";
        return PIGEON_USAGE;
    }
    return 0;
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
    if (plain_ascii_line(subject, 78 - prefix.size()))
        return prefix + subject + "\r\n";

    const std::string open = "=?UTF-8?B?", close = "?=";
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
        while (end < subject.size() && end + char_length(subject, end) - i <= max_bytes)
            end += char_length(subject, end);
        std::string word = open + base64(subject.substr(i, end - i)) + close;
        out += word;
        line += word.size();
        i = end;
    } while (i < subject.size());
    return out + "\r\n";
}

std::string compose_message(const Mail &mail, const std::string &from, time_t when,
                            const std::string &message_id) {
    std::string m;
    m += "From: " + from + "\r\n";
    std::string to = mail.recipients.empty() ? mail.address : "";
    for (const std::string &r : mail.recipients)
        to += (to.empty() ? "" : ", ") + r;
    m += "To: " + to + "\r\n";
    m += subject_header(mail.subject);
    m += "Date: " + rfc5322_date(when) + "\r\n";
    m += "Message-ID: " + message_id + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    // base64 carries any byte, long lines, and lines that start with "." or
    // "From " through every transfer agent unchanged.
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Auto-Submitted: auto-generated\r\n";
    m += "\r\n";
    std::string body = base64(mail.text);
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

int deliver(const std::string &sendmail, const std::vector<std::string> &recipients,
            const std::string &message, int timeout_seconds, std::string &error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        error = std::string("pipe: ") + strerror(errno);
        return PIGEON_FAILED;
    }
    std::vector<std::string> argv = {sendmail, "-i", "--"};
    argv.insert(argv.end(), recipients.begin(), recipients.end());
    ChildSetup setup;
    setup.stdin_fd = fds[0];
    // Whatever the transport says is for a person: our caller may have
    // pointed our standard output at a file of its own (orvex at its log).
    setup.stdout_fd = STDERR_FILENO;
    Child child;
    int err = child_start(child, argv, setup, std::chrono::seconds(timeout_seconds));
    close(fds[0]);
    if (err != 0) {
        close(fds[1]);
        error = "cannot run " + sendmail + ": " + strerror(err);
        return PIGEON_UNAVAILABLE;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // EPIPE: it stopped reading; its exit status says why.
    int write_error = write_until(fds[1], message, child.deadline);
    close(fds[1]);
    bool ended = child_wait(child);
    if (!ended)
        child_kill(child);
    int status = child_reap(child);
    if (!ended) {
        error = sendmail + " did not finish within " + std::to_string(timeout_seconds) +
                " seconds and was killed";
        return PIGEON_FAILED;
    }
    if (status < 0) {
        // Never a success we did not see (SIGCHLD ignored makes the wait fail).
        error = "cannot learn how " + sendmail + " ended: " + strerror(errno);
        return PIGEON_FAILED;
    }
    if (WIFSIGNALED(status)) {
        error = sendmail + " was killed by signal " + std::to_string(WTERMSIG(status));
        return PIGEON_FAILED;
    }
    if (WEXITSTATUS(status) != 0) {
        error = sendmail + " failed with exit status " + std::to_string(WEXITSTATUS(status));
        return PIGEON_FAILED;
    }
    if (write_error != 0) {
        error = sendmail + " ended before it had read the whole message";
        return PIGEON_FAILED;
    }
    return PIGEON_SENT;
}

int pigeon_main(int argc, const char *const argv[]) {
    Mail mail;
    std::string error;
    int r = parse_args(argc, argv, mail, error);
    if (r == 1) {
        fputs(pigeon_usage(), stdout);
        return 0;
    }
    if (r != 0) {
        fprintf(stderr, "pigeon: %s\n%s", error.c_str(), usage_line);
        return PIGEON_USAGE;
    }
    std::string host = host_name();
    const char *from_setting = getenv("PIGEON_FROM");
    std::string from =
        from_setting != nullptr && *from_setting != '\0' ? from_setting : "orvex@" + host;
    std::string problem = address_problem(from);
    if (!problem.empty()) {
        fprintf(stderr, "pigeon: PIGEON_FROM: %s\n", problem.c_str());
        return PIGEON_USAGE;
    }
    const char *sendmail_setting = getenv("PIGEON_SENDMAIL");
    std::string sendmail = sendmail_setting != nullptr && *sendmail_setting != '\0'
                               ? sendmail_setting
                               : "/usr/sbin/sendmail";

    // A sendmail program that stops reading must give an error, not end us.
    signal(SIGPIPE, SIG_IGN);
    // Started with SIGCHLD ignored, we could never learn how sendmail ended.
    signal(SIGCHLD, SIG_DFL);
    // Mail is no emergency for the machine: a caller's raised priority (orvex
    // runs at nice -20) is not ours. Lowering it needs no privilege.
    if (getpriority(PRIO_PROCESS, 0) < 0)
        setpriority(PRIO_PROCESS, 0, 0);
    time_t now = time(nullptr);
    std::string message = local_line_ends(compose_message(mail, from, now, message_id(host, now)));
    r = deliver(sendmail, mail.recipients, message, sendmail_timeout_seconds, error);
    if (r != PIGEON_SENT)
        fprintf(stderr, "pigeon: %s\n", error.c_str());
    return r;
}
