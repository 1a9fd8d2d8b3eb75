// pigeon: the mail command that delivers orvex's alerts.
//
//     pigeon -r ADDRESS[,ADDRESS...] -s SUBJECT -t TEXT
//
// Principles of operation: pigeon composes one plain-text mail (RFC 5322,
// handed over with the local LF line ends, MIME with a base64 body so any text arrives intact, the
// subject as RFC 2047 encoded words when it is not plain ASCII) and hands it
// to the system's mail transfer agent through the sendmail interface, the way
// cron does: it runs `SENDMAIL -i -- ADDRESS...` without a shell, writes the
// message on its standard input and waits for it.
//
// Settings (environment, read by pigeon_main only):
//   PIGEON_SENDMAIL  the sendmail program, a path (default /usr/sbin/sendmail)
//   PIGEON_FROM      the From address (default orvex@HOSTNAME)
//
// Exit status: 0 delivered to the sendmail program; 64 bad usage or input
// (nothing is sent); 69 the sendmail program cannot be started; 75 it failed
// or did not finish within 30 seconds (then it is killed).
#ifndef ORVEX_PIGEON_H
#define ORVEX_PIGEON_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

enum {
    PIGEON_SENT = 0,
    PIGEON_USAGE = 64,
    PIGEON_UNAVAILABLE = 69,
    PIGEON_FAILED = 75,
};

struct Mail {
    std::string address; // as given: one address or a comma list
    std::string subject;
    std::string text;
    std::vector<std::string> recipients; // the addresses of the list, checked
};

// address.cpp

// `text` for a person's eyes in a log or a message: each control byte (below
// 0x20, and 0x7f) written as \xHH, so that a carriage return or a terminal
// escape cannot make a line show something else; with `ascii_only`, every
// byte above 0x7f too (an address is ASCII). Other bytes stay as they are:
// the log keeps UTF-8 text, the Chinese subjects among it.
std::string shown_bytes(const std::string &text, bool ascii_only);

// The longest address: SMTP's limit for a path.
const size_t address_max = 254;

// Why `address` cannot be used as a recipient or sender, or "" when it can.
// Only a bare address is accepted: a local part, one "@" and a domain, in
// printable ASCII, with no blank and none of <>()[]",;:\ (which mail
// software reads as a name, a route or another address), not starting with
// "-" (the sendmail program would take it for an option), at most
// address_max characters. The text names the address.
std::string address_problem(const std::string &address);

// Splits `list` ("a@b, c@d": commas, blanks around each address allowed)
// into `addresses`, checking each with address_problem. Returns "" or what
// is wrong (an empty element, or the first refused address).
std::string address_list_problem(const std::string &list, std::vector<std::string> &addresses);

// pigeon.cpp

// Reads the options: -r, -s and -t, each exactly once and each followed by
// its value, in any order; or -h alone. Returns 0 with `mail` filled, 1 for
// -h, or PIGEON_USAGE with `error` saying what is wrong. The address is a
// list for address_list_problem; the subject must hold no CR or LF.
int parse_args(int argc, const char *const argv[], Mail &mail, std::string &error);

// The usage text that -h prints.
const char *pigeon_usage();

// message.cpp

// `text` with each byte that starts no valid UTF-8 character replaced by
// U+FFFD; valid text comes back unchanged.
std::string utf8_repaired(const std::string &text);

// Whether `name` is a host name: letters, digits, "-" and ".", no empty label.
bool valid_host_name(const std::string &name);

// The domain of a Message-ID: the sender's, when it is a host name; else
// the host's, when it is one; else "localhost".
std::string message_id_domain(const std::string &from, const std::string &host);

// A unique Message-ID in `domain`, with its angle brackets.
std::string message_id(const std::string &domain, time_t when);

// Standard base64 (RFC 4648) of `bytes`, without line breaks.
std::string base64(const std::string &bytes);

// The Subject header line, with its CRLF: the subject as it is when it is
// printable ASCII that fits one line, otherwise as UTF-8 base64 encoded
// words, each at most 75 characters and split only between whole UTF-8
// characters, on folded lines of at most 76 characters.
std::string subject_header(const std::string &subject);

// The To header line(s), with CRLF: the addresses separated by commas,
// folded after a comma where a line would pass 78 characters (so never
// past 998, with addresses of at most address_max).
std::string to_header(const std::vector<std::string> &addresses);

// The whole message, CRLF line ends. `from` must be a checked address. The
// subject and the text are made valid UTF-8 (utf8_repaired).
std::string compose_message(const Mail &mail, const std::string &from, time_t when,
                            const std::string &message_id);

// The message as the sendmail interface takes it: lines ended by LF alone.
// The transport writes CRLF on the wire; some (dma) would turn a CRLF handed
// to them into CR CR LF and break every header.
std::string local_line_ends(const std::string &message);

// deliver.cpp

// Runs `sendmail -i -- RECIPIENT...`, writes `message` on its standard input and
// waits at most `timeout_seconds` in all. Returns PIGEON_SENT, or
// PIGEON_UNAVAILABLE or PIGEON_FAILED with `error` saying what happened.
int deliver(const std::string &sendmail, const std::vector<std::string> &recipients,
            const std::string &message, int timeout_seconds, std::string &error);

// The program: options, settings, composition, delivery. Returns the exit status.
int pigeon_main(int argc, const char *const argv[]);

#endif
