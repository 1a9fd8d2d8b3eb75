// pigeon: the mail command that delivers orvex's alerts.
//
//     pigeon -r ADDRESS[,ADDRESS...] -s SUBJECT -t TEXT
//     pigeon -q [--now]
//     pigeon --list
//
// Principles of operation: pigeon composes one plain-text mail (RFC 5322,
// MIME with a base64 body so any text arrives intact, the subject as RFC
// 2047 encoded words when it is not plain ASCII) and delivers it one of two
// ways, chosen by the configuration (PIGEON_CONF, else ./orvex.conf, the
// guard's):
//
// - With a module "mail" there, pigeon speaks SMTP itself (libcurl: STARTTLS
//   or TLS, AUTH, the server's certificate checked). The mail is first
//   written whole into the spool, orvex.spool/ in the working directory
//   (spool.cpp: a file synced, renamed into place, the folder synced), and
//   only then said to be queued; then a delivery pass runs, unless one runs
//   already or the server is being let rest (the back-off): then the mail
//   just waits. A pass (pass.cpp) takes the spool's lock, completes or
//   removes what a killed pigeon left half-written, and sends the mails
//   oldest first, each marked on disk (removed) before the next is tried.
//   What the server answers decides (outcome.cpp): delivered; waiting (a 4xx,
//   no connection, no name, no answer in time: the next try after 5 s,
//   doubling to 5 minutes, for every mail); held (the account or the
//   server refuses us: a failed login, a refused sender, TLS that fails:
//   every mail waits, tried at the longest back-off and at once by `pigeon
//   -q --now`); refused (550 for one recipient: said by address, the others
//   get the mail; a 5xx to the message itself keeps it on disk as refused,
//   never retried, never bounced). The spool holds spool_max_mails mails and
//   spool_max_bytes at most: past that, mails are dropped (said) from the
//   middle of the oldest episode (an episode begins with a mail queued more
//   than the guard's alert window after the one before it), so the first
//   alert of each episode and the newest stay.
// - Without it, pigeon hands the mail to the system's mail transfer agent
//   through the sendmail interface, as cron does (deliver.cpp: `SENDMAIL -i
//   -- ADDRESS...`, no shell, the message on its standard input), and what
//   becomes of it is the transport's: delivery not confirmed.
//
// `pigeon -q` runs one pass (what is due; --now: every mail at once);
// `pigeon --list` prints the spool, one entry per line:
//
//     ID STATE NEXT RECIPIENTS [WHY]
//
// ID the time it was queued and the queuer's pid (sorted: oldest first);
// STATE queued (goes at the next pass), waiting or held (NEXT: the next
// try, seconds since the epoch; WHY: the server's last word), writing (a
// pigeon is writing it now), half (left half-written by a killed pigeon:
// the next pass completes or removes it), refused (the server refused the
// message; kept, never retried), broken (unreadable; kept); RECIPIENTS a
// comma list of those who still wait for it ("-" when unreadable).
//
// What became of each mail is reported (report.cpp) to the descriptor
// PIGEON_REPORT_FD names, one line per event, as the guard reads them:
//
//     queued ID                       written whole into the spool
//     delivered ID HOST ANSWER        the server took it ("250 2.0.0 Ok: ..."); ID
//                                     "-": sent straight, the spool unable to take it
//     waiting ID SECONDS WHY          not now; the next try in SECONDS
//     held ID SECONDS WHY             the account or the server refuses us
//     refused ID ADDRESS ANSWER       a recipient refused ("-": the message)
//     recovered ID WHAT               a half-written entry completed or removed
//     dropped ID WHY                  the spool was full
//     full MAILS BYTES                the spool reached its bound (once)
//     handed sendmail                 given to sendmail: delivery not confirmed
//     busy                            another pass holds the spool (it sends the mail)
//     left COUNT SECONDS              mails still on disk, and when the next
//                                     try is due (0 now; -1: a pass under way
//                                     reports, or nothing waits)
//
// Without that descriptor the same is said on standard error for a person.
//
// Settings (environment, read by pigeon_main only):
//   PIGEON_CONF      the configuration to read module mail from (./orvex.conf)
//   PIGEON_SENDMAIL  the sendmail program, a path (default /usr/sbin/sendmail)
//   PIGEON_FROM      the From address (default orvex@HOSTNAME)
//   PIGEON_TIMEOUT   seconds pigeon may take to queue its mail and try
//                    the spool's (default 60): a pass starts no mail after
//                    half of it, and each mail gets a third of it, 20 s at
//                    most, up to the message's end; the server's answer to
//                    that is awaited five times as long (5 minutes), so a
//                    pigeon that has queued its mail may run six times it
//                    (pigeon_delivery_seconds)
//   PIGEON_SPOOL_MAX the spool's bound in mails (default spool_max_mails)
//   PIGEON_REPORT_FD the descriptor for the report lines
//
// Exit status: 0 delivered (through sendmail: handed over); 64 bad usage
// or input (nothing is sent); 67 a recipient or the message was refused;
// 69 the sendmail program cannot be started; 73 the mail could neither be
// queued nor delivered; 75 queued, waiting (through sendmail: it failed or
// did not finish within 30 seconds); 77 queued, held; 78 the configuration
// cannot be read. `pigeon -q`: 0 nothing waits, 75 mails wait, 77 held.
#ifndef ORVEX_PIGEON_H
#define ORVEX_PIGEON_H

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

enum {
    PIGEON_SENT = 0,
    PIGEON_USAGE = 64,
    PIGEON_REFUSED = 67,
    PIGEON_UNAVAILABLE = 69,
    PIGEON_CANNOT_QUEUE = 73,
    PIGEON_FAILED = 75, // through sendmail: failed; with the spool: queued, waiting
    PIGEON_HELD = 77,
    PIGEON_CONFIG = 78,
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

// settings.cpp: module "mail" of orvex.conf, one checker for the guard's
// start and for pigeon.

enum class MailSecurity { starttls, tls, none };

struct MailSettings {
    bool on = false;  // module mail is there: pigeon speaks SMTP itself
    std::string host; // SERVER: a host name or an address
    int port = 0;     // SERVER's port; 0: the security's (587, 465, 25)
    MailSecurity security = MailSecurity::starttls;
    std::string user;          // USER: "" logs in as nobody
    std::string password_file; // PASSWORD_FILE; "": the credential mail-password
    std::string ca_file;       // CA_FILE; "": the system's CA store
};

// The keys of module mail, as the guard's table of keys names them.
extern const char *const mail_keys[];
extern const size_t mail_key_count;

// The systemd credential that holds the password (LoadCredential=).
extern const char mail_credential[];

// Checks one key's value into `s` (the key in capitals). Returns what is
// wrong, naming the key, or "". The values are no secret (the password is
// never in the file); a value is shown with its control bytes escaped.
std::string mail_setting(MailSettings &s, const std::string &key, const std::string &value);

// Checks the settings as a whole, once every key is read: SERVER given;
// SECURITY "none" only to a loopback address; PASSWORD_FILE only with USER,
// and with USER a password that can be read (PASSWORD_FILE, or
// $CREDENTIALS_DIRECTORY/mail-password), said with the way to mend it;
// CA_FILE a file that opens. Returns what is wrong, or "".
std::string mail_check(MailSettings &s);

// Reads the password for USER into `password`, as mail_check finds it.
// Returns what is wrong, or "" (never the password itself).
std::string mail_password(const MailSettings &s, std::string &password);

// Whether `host` is a loopback address (127.0.0.0/8, ::1, localhost).
bool mail_loopback(const std::string &host);

// The port SERVER gives, or the security's own.
int mail_port(const MailSettings &s);

// Reads module mail of the configuration `path` into `s` as the guard
// does (each key checked, a repeated key refused, then mail_check).
// Returns "" with s.on false when there is no module mail (or no file);
// otherwise what is wrong, naming the file, or "".
std::string mail_read_conf(const std::string &path, MailSettings &s);

// spool.cpp: the mails on disk, in spool_name/ of the working directory.

extern const char spool_name[]; // "orvex.spool"
const int spool_max_mails = 1000;
const long spool_max_bytes = 10L << 20;

struct SpoolEntry {
    std::string id;              // set when it is queued (see --list above)
    std::string from;            // the envelope's sender
    std::vector<std::string> to; // the recipients it still waits for
    std::string message;         // the whole message, CRLF line ends
};

// The entry as its file holds it, and back: "" or what is wrong (a file cut
// short, bytes that are no entry's).
std::string spool_entry_text(const SpoolEntry &e);
std::string spool_entry_parse(const std::string &text, SpoolEntry &e);

struct Spool {
    int dir = -1;  // the folder, open
    int lock = -1; // the pass's lock, once asked for
};

// Opens (makes, 0700) the spool folder `path`; it must be the caller's own.
// Returns what is wrong, or "".
std::string spool_open(const std::string &path, Spool &sp);
void spool_close(Spool &sp);

// Writes `e` as a new entry (its id set here): whole into ID.tmp under that
// file's lock, synced, renamed to ID.mail, the folder synced. Returns ""
// once it would survive a power cut, or what is wrong (nothing is left).
std::string spool_queue(Spool &sp, SpoolEntry &e);

// Takes the pass's lock, waiting up to `wait_ms`; false when another holds
// it. It ends with the process, however it ends.
bool spool_lock(Spool &sp, int wait_ms);
void spool_unlock(Spool &sp);

// The queued entries' ids, oldest first.
std::vector<std::string> spool_ids(const Spool &sp);

// Under the lock: each ID.tmp whose queuer is gone (not locked, its pid dead
// or of an earlier boot) and each ID.new of a pass cut short is completed
// (renamed into place, when it is whole) or removed; an ID.mail that does
// not read as an entry is moved aside to ID.broken. Says what it did.
struct SpoolRecovery {
    std::string id, what;
};
std::vector<SpoolRecovery> spool_recover(Spool &sp);

// Reads entry `id`. Returns what is wrong, or "".
std::string spool_read(const Spool &sp, const std::string &id, SpoolEntry &e);

// The server took entry `id` for everyone: removed, the folder synced.
std::string spool_delivered(Spool &sp, const std::string &id);
// Entry e.id now waits only for e.to: written anew (ID.new, renamed over).
std::string spool_rewrite(Spool &sp, const SpoolEntry &e);
// The server refused the message: kept as ID.refused, never tried again.
std::string spool_refused(Spool &sp, const std::string &id);

// The server as the last pass left it: how the next try is to be paced.
struct SpoolState {
    enum Class { clear, waiting, held } cls = clear;
    time_t next = 0;   // the next try, on the wall clock
    int failures = 0;  // tries in a row that did not deliver
    bool full = false; // the bound was said in this outage
    std::string why;   // the server's last word (one line)
};
SpoolState spool_state(const Spool &sp);
std::string spool_set_state(Spool &sp, const SpoolState &st);

// Under the lock: drops entries until at most `max_mails` and `max_bytes`
// are held. An episode begins with the first mail and with each queued more
// than `episode_seconds` after the one before it. Kept refused and broken
// entries go first; then the mails after each episode's first, from the
// oldest episode on; only when the firsts alone do not fit, the oldest
// episodes' firsts (counted in `firsts_dropped`). The newest mail and the
// first of its episode are never dropped. Returns the ids dropped.
std::vector<std::string> spool_bound(Spool &sp, int max_mails, long max_bytes, int episode_seconds,
                                     int *firsts_dropped = nullptr);

struct SpoolSize {
    int mails = 0; // queued
    int kept = 0;  // refused and broken
    long bytes = 0;
};
SpoolSize spool_size(const Spool &sp);

// The lines of `pigeon --list` (see above).
std::string spool_list(const Spool &sp);

// outcome.cpp, smtp.cpp: one mail to the server.

// One reply of the server (its last line), and the command it answered:
// "" the greeting, "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT" (`argument`
// the recipient), "DATA", "." the message's end.
struct SmtpReply {
    std::string command, argument;
    int code = 0;
    std::string line; // "250 2.0.0 Ok: queued as 4F3A", control bytes escaped
};

// What one try saw: the replies in order, the last command sent, and how
// libcurl ended (a CURLcode and its words).
struct SmtpTry {
    std::vector<SmtpReply> replies;
    std::string last_command;
    int curl_code = 0;
    std::string curl_error;
};

enum class MailFate { delivered, waiting, held, refused };

struct MailOutcome {
    MailFate fate = MailFate::waiting;
    std::string why;                   // waiting, held, refused: for a person, naming the host
    std::string answer;                // delivered: the server's line; refused: its refusal
    std::vector<std::string> accepted; // the mail went to these
    std::vector<std::string> later;    // these still wait for it
    std::vector<std::pair<std::string, std::string>> refused; // address, answer
};

// What a try means for a mail to `recipients` through `host` (sent as
// `from`): delivered (the message's end answered 2xx: each recipient that
// was accepted got it, each 5xx one is refused, each 4xx one waits);
// waiting (a 4xx anywhere, no connection or name, no answer in time);
// held (TLS failed, or a lasting refusal of the greeting, EHLO, STARTTLS,
// the login or the sender); refused (a 5xx to DATA or to the message's end,
// or every recipient refused).
MailOutcome smtp_outcome(const SmtpTry &t, const std::vector<std::string> &recipients,
                         const std::string &host, const std::string &from);

// A connection to the server, kept from one mail to the next of a pass.
struct SmtpSession {
    void *curl = nullptr; // libcurl's handle
};
bool smtp_start(SmtpSession &s, std::string &problem);
void smtp_end(SmtpSession &s);

// The URL libcurl is given: smtp:// or smtps://, the host, the port, and
// `ehlo_name` as the name pigeon greets with.
std::string smtp_url(const MailSettings &m, const std::string &ehlo_name);

// Sends entry `e` to its recipients, filling `t`: up to the message's end
// within `timeout_ms`, then the server's answer to it within `end_reply_ms`.
// A try that fails closes the connection (without QUIT: its answer would
// be awaited as long as the end's); the next try makes a new one.
void smtp_send(SmtpSession &s, const MailSettings &m, const std::string &password,
               const std::string &ehlo_name, const SpoolEntry &e, int timeout_ms, int end_reply_ms,
               SmtpTry &t);

// The wait for the server's answer to the message's end, for PIGEON_TIMEOUT
// `timeout_ms`: a server may be slow to queue a mail it has (a content
// scanner, a busy disk), and a try that gives up before its 250 comes sends
// the mail again at the next one. Five times it: 5 minutes by default.
inline int pigeon_end_reply_ms(int timeout_ms) { return 5 * timeout_ms; }

// The longest a pigeon runs that has said its mail is queued, and a pass
// (`pigeon -q`): PIGEON_TIMEOUT `timeout_seconds` to start its last mail
// and bring it to the message's end, the wait for the answer to that, and
// 10 s for the disk. One that has not queued its mail ends within
// `timeout_seconds`.
inline int pigeon_delivery_seconds(int timeout_seconds) { return 6 * timeout_seconds + 10; }

// report.cpp: the report lines, or their words for a person.

struct Report {
    int fd = -1; // PIGEON_REPORT_FD; -1: standard error, for a person
};

// One event: `line` to the report (a line feed added), else `said` on
// standard error at `level` (3 error, 4 warning, 6 information; "" nothing).
// An event with no line (pigeon's own trouble) is said whatever the report.
void report(const Report &r, const std::string &line, int level, const std::string &said);

// pass.cpp: a delivery pass and the spool's side of `pigeon -r`.

struct PassSettings {
    MailSettings mail;
    std::string problem; // the configuration's, when it is wrong: every mail is held
    std::string host;    // this machine's name, for the greeting
    int timeout_ms = 60000;
    int spool_max = spool_max_mails;
};

// Back-off: the wait before try n+1 after n tries in a row that did not
// deliver (5 s, doubling to 5 minutes); held mails wait the longest.
int pass_backoff_seconds(int failures);
const int pass_backoff_max_seconds = 300;

// Queues `e` and delivers what is due, as `pigeon -r` does. Returns the exit
// status for this mail (0, 67, 73, 75, 77).
int pass_queue_and_send(const PassSettings &p, SpoolEntry &e, const Report &r);

// `pigeon -q`: waits for the lock (up to half the time), then one pass;
// `now` tries every mail whatever the back-off. Returns 0, 73, 75 or 77.
int pass_run(const PassSettings &p, bool now, const Report &r);

// `pigeon --list`. Returns 0, or 73 when the spool cannot be opened.
int pass_list(const Report &r);

// The program: options, settings, composition, delivery. Returns the exit status.
int pigeon_main(int argc, const char *const argv[]);

#endif
