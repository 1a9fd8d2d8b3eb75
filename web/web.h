// web: orvex-web, the kitchen's page, its history and its metrics.
//
// Principles of operation: orvex-web is a client of the guard, never a part
// of it. It connects to the guard's orvex.sock, sends "watch\n" and from then
// on reads the watch stream: one JSON object per line, each an event the
// guard saw, with its wall-clock time. It keeps what it read in SQLite (a
// file of its own; the guard writes nothing for it) and answers HTTP GET
// requests with the kitchen now, its alerts and its last hour, day and
// week (`/`), the Prometheus text format (`/metrics`) and the history as
// JSON (`/api/history?from=&to=`, made a part at a time as the client takes
// it). What it holds follows the page and a part of an answer, never the
// range asked for. It answers only a Host that names it (DNS rebinding).
// One poll() over the guard's stream, the listener and the clients;
// nothing blocks, nothing is threaded.
//
// The watch stream (the guard's side is orvex/watch.h). Every line is one
// JSON object with "time" (seconds since the epoch, the guard's clock, with
// fractions) and "kind", then fields by kind:
//   {"time":T,"kind":"hello","status":{...}}   first line: orvexctl's status object
//   {"time":T,"kind":"reading","name":N,"value":"21.500"}
//        N: "temperature", "onboard_temperature", "co", "co2"; the value as the log shows it
//   {"time":T,"kind":"danger"}                  a "Kitchen danger" report
//   {"time":T,"kind":"alert","cause":C,"subject":S,"text":X}   a mail the guard sent
//        C: "temperature", "co", "co2", "danger", "silence", "restored",
//        "all_clear", "test" (none from an older guard)
//   {"time":T,"kind":"mail","result":"sent"|"failed"}  a mail command ended
//   {"time":T,"kind":"delivery","event":E,"confirmed":B,"state":S,"delivered":N,
//    "waiting":N,"refused":N,"answer":A,"said":W}      what became of the mails
//                                                      (S: clear, waiting, held)
//   {"time":T,"kind":"link","state":"up"|"lost"}  the serial link, or "silent"/"back" for the node
//   {"time":T,"kind":"hush","state":"on"|"off","until":T2}  threshold mails held until T2
// Unknown kinds and fields are kept as raw events and otherwise ignored: a
// newer guard may say more. A line is at most watch_line_max bytes.
//
// History: per minute and quantity the lowest, mean and highest reading,
// kept a year; every event as it came, kept 30 days; the spans during
// which orvex-web watched the guard ("runs"), so that a time it was away is
// drawn as a gap. What arrives is written in one transaction at most every
// flush_seconds: an SD card sees a few writes a minute. A kill loses at most
// that last moment, never what was committed (WAL, synchronous=NORMAL).
// The file is one orvex-web's (flock) and its own (PRAGMA application_id),
// pruned by orvex-web's clock as far as the boot clock vouches for it.
//
// Return conventions: routines that can fail return "" on success or the
// message that says what failed, naming the file or value; start-up prints
// it and exits 1.
#ifndef ORVEX_WEB_WEB_H
#define ORVEX_WEB_WEB_H

#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct sqlite3;

const size_t watch_line_max = 65536;

struct WebOptions {
    std::string socket = "orvex.sock";
    std::string listen = "127.0.0.1:8089";
    std::string db = "orvex-web.db";
    // A file whose first line is the password (owner-only, as the guard's
    // PASSWORD_FILE); needed to listen on any but a loopback address. The
    // systemd credential "web-password" stands for it when it is unset.
    std::string password_file;
    int flush_seconds = 5;
    std::string request_log; // a line per request; "" none
    // Names besides the listen address, localhost and the board's own name
    // (gethostname) that a request's Host may give (--host NAME).
    std::vector<std::string> hosts;
};

// Parses the command line into `o`; "" or what is wrong.
std::string web_parse_args(int argc, char **argv, WebOptions &o);

// One line of the watch stream.
struct Event {
    long long id = 0; // its row in the history (store_take gives it)
    double time = 0;
    std::string kind;
    std::string name;  // reading: the quantity; alert: its cause ("" from an older guard)
    std::string value; // reading: its text; mail: result; link and hush: state
    std::string text;  // alert: subject, a line feed, the mail's text
    double until = 0;  // hush
    std::string line;  // the whole line as it came
};

// Parses one line (without its line feed). Returns whether it is an event
// (an object with a numeric "time" and a text "kind"). The guard's reading
// lines are read without the JSON library, to the same event.
bool parse_event(std::string line, Event &e);

// A reading's number; false for a value that is no number.
bool reading_number(const Event &e, double &v);

// The kitchen now, as the stream last told it, and counters since start.
struct Quantity {
    const char *name;          // as in the stream
    const char *label;         // for people
    const char *unit;          // for people
    const char *metric;        // Prometheus name
    const char *threshold_key; // in the status object; null: none
};
extern const Quantity web_quantities[4];

struct Now {
    bool watching = false; // the stream is connected
    double since = 0;      // when watching last changed (our clock)
    bool heard = false;    // a hello came: the link, the node and the hush are the guard's word
    std::string kitchen;
    std::map<std::string, std::string> value; // quantity -> text
    std::map<std::string, double> at;         // quantity -> time
    std::map<std::string, std::string> threshold;
    // quantity -> the time of the first of its readings at or above its
    // threshold since the last one below it; none: below
    std::map<std::string, double> over_since;
    bool link_up = true, node_silent = false, hush = false;
    double link_since = 0, silent_since = 0; // when the link was lost, the node fell silent
    double hush_until = 0;
    double last_alert = 0;
    std::string last_alert_subject, last_alert_cause, last_alert_text;
    // The last danger report, and the first of its series (none more than
    // danger_seconds apart); the page says ALARM while the last is as recent.
    double last_danger = 0, danger_since = 0;
    // Counters since orvex-web started.
    std::map<std::string, long long> reports; // quantity or "danger" -> count
    long long alerts = 0, mails_sent = 0, mails_failed = 0, link_losses = 0, reconnects = 0;
    double last_event = 0;
    // What became of the mails, as the guard last said (its counts since
    // its start); known false for a guard that says nothing of it.
    struct Mail {
        bool known = false, confirmed = false;
        std::string state = "clear"; // clear, waiting, held
        long long delivered = 0, waiting = 0, refused = 0;
        std::string answer, said;
    } mail;
};

const double danger_seconds = 300;

// Takes one event into `now`.
void now_take(Now &now, const Event &e);

// What an alert of `cause` (the stream's) is, for people: "CO", "Danger
// (gas)", ...; "" for a cause this orvex-web does not know.
std::string alert_label(const std::string &cause);

// The history store.
struct Store {
    sqlite3 *db = nullptr;
    std::string path;
    int lock = -1; // the file, held with flock(2): one orvex-web to a history
    // What waits for the next flush, trimmed at its front when full. Each
    // event has its id (the events table's rowid) when it is taken, so a
    // reader that pages through the history meets it once, waiting or written.
    std::deque<Event> pending;
    long long next_id = 1;
    // (minute, quantity) -> low, sum, count, high, waiting for the next flush
    struct Cell {
        double low, sum, high;
        long long n;
    };
    std::map<std::pair<long long, std::string>, Cell> cells;
    long long run = 0; // the open run's id; 0 none
    double run_start = 0, run_end = 0;
    // Pruning (store_flush): the time of the clock the history was last
    // pruned by, and the boot clock then (both kept in the file).
    double pruned_wall = 0, pruned_boot = 0;
    double next_prune = 0; // on the boot clock; 0: at the first flush
};

struct Minute {
    long long minute; // seconds since the epoch / 60
    std::string name;
    double low, mean, high;
};

struct Span {
    double from, to;
    bool before = false; // before orvex-web first watched: no history at all
};

// The clocks a flush goes by: orvex-web's own (the board's) and the boot
// clock (CLOCK_BOOTTIME), which no setting of the time moves.
struct Clocks {
    double wall = 0, boot = 0;
};
Clocks clocks_now();

// Opens (creating) the database at `path` for this orvex-web alone (`who`
// says who it is to a second one, which is refused naming it), after a
// check that the file is a history of orvex-web's or a new one, before
// anything is written: WAL, its tables. "" or the message.
std::string store_open(Store &s, const std::string &path, const std::string &who = "");
void store_close(Store &s);
// Keeps `e` for the next flush, giving it its id; a reading also goes into
// its minute.
void store_take(Store &s, Event e);
// A run begins (the stream connected, at the guard's time `t`) or ends.
void store_run_begin(Store &s, double t);
void store_run_end(Store &s);
// Writes what waits in one transaction, and once an hour prunes what is
// older than its keeping time. "" or the message, one wording per cause
// (said by the caller once per change; what waits is kept for the next
// try, bounded). The open run never ends after `c.wall`: a stream's time
// ahead of it (the clock jumped, and came back) is not taken as watched.
//
// Pruning goes by orvex-web's own clock, never by a stream's times, and
// never further than the time that really passed since the last prune (the
// boot clock; after a reboot, which that clock shows, the board's clock as
// it is): a clock set years ahead for a moment removes nothing before its
// time.
std::string store_flush(Store &s, const Clocks &c);
std::string store_flush(Store &s);

// A flush blocks the loop; while the guard's lines keep coming (a burst) it
// would leave them in the guard's buffer until the guard drops us. So the
// flush due at `due` waits (seconds) until the stream has been still for
// flush_quiet_seconds, and at most one `period` more. All times are seconds
// on one clock; `last_data` is when the stream last gave bytes.
const double flush_quiet_seconds = 0.02;
double flush_delay(double due, double now, double last_data, double period);

// Reading the history (what is written and what waits alike), a page at a
// time: a year of it is more than a board's memory. Each call gives up to
// `limit` rows after the cursor, in order, and moves the cursor past them;
// none: no more.
struct MinuteCursor {
    long long minute = -(1LL << 62);
    std::string name;
};
// Minutes within [from, to], of quantity `name` alone when it is not "".
std::vector<Minute> store_minutes_page(Store &s, double from, double to, const std::string &name,
                                       MinuteCursor &after, size_t limit);
struct EventCursor {
    double time = -1e300;
    long long id = 0;
};
// Events within [from, to], by time: of kind `kind`, or of every kind but
// readings when it is "", or of every kind when it is "*".
std::vector<Event> store_events_page(Store &s, double from, double to, const std::string &kind,
                                     EventCursor &after, size_t limit);
// The last `limit` events of `kind` within [from, to], newest first.
std::vector<Event> store_last_events(Store &s, double from, double to, const std::string &kind,
                                     size_t limit);
// How many events of `kind` fall in each of `columns` equal parts of
// [from, to): a week of a node that floods danger reports drawn as counts.
std::vector<long long> store_event_counts(Store &s, double from, double to, const std::string &kind,
                                          int columns);

// Per part of [from, to) (`count` equal parts), the lowest, highest and mean
// reading of quantity `name`: from the minutes (their means' mean), or from
// the readings themselves (`raw`, for a short range: a fire of 30 s).
struct Bucket {
    double low = 0, sum = 0, high = 0;
    long long n = 0;
};
std::vector<Bucket> store_buckets(Store &s, const std::string &name, double from, double to,
                                  int count, bool raw);

// The spans within [from, to] in which nothing was watched: before
// orvex-web first ran, orvex-web away or not connected, the link lost or
// the node silent; in order, each merged with any it touches. A walk that
// the caller may leave and go on with later, a gap at a time.
struct GapWalk {
    double from = 0, to = 0;
    bool started = false, done = false;
    std::vector<Span> runs; // the runs within [from, to]
    size_t run = 0;         // the run being walked
    bool in_run = false;
    EventCursor link; // the link's changes within the run
    std::vector<Event> page;
    size_t at = 0;
    bool lost = false, silent = false;
    double down_since = 0, covered = 0;
    bool held = false; // `gap` waits for the next, which may touch it
    Span gap;
};
GapWalk gap_walk(double from, double to);
// The next gap of the walk; false when there is none.
bool store_next_gap(Store &s, GapWalk &w, Span &gap);

// The whole of a short range at once (the tests'; the server pages).
std::vector<Minute> store_minutes(Store &s, double from, double to);
std::vector<Event> store_events(Store &s, double from, double to, bool readings);
std::vector<Span> store_gaps(Store &s, double from, double to);

// What the server answers.
std::string page_html(Store &s, const Now &now, double wall);
// One SVG plot of `quantity` over [from, to] with `buckets` points.
std::string plot_svg(Store &s, const Now &now, const Quantity &q, double from, double to,
                     int buckets);
std::string metrics_text(const Now &now);
// /api/history's JSON, made a part at a time as the client takes it.
struct HistoryStream {
    double from = 0, to = 0;
    int part = 0; // the object's head, minutes, events, gaps, its end
    bool first = true;
    MinuteCursor minutes;
    EventCursor events;
    GapWalk gaps;
};
HistoryStream history_stream(double from, double to);
// Appends the next part of the body (some tens of KiB) to `out`; false
// once all of it is out.
bool history_more(Store &s, HistoryStream &h, std::string &out);
// All of it at once (the tests').
std::string history_json(Store &s, double from, double to);

// HTTP.
struct Request {
    std::string method, path, query, authorization;
    std::string version; // "HTTP/1.1"
    std::string host;    // the Host header's value
    bool has_host = false;
};
// Parses a request head (through the empty line). 1 whole, 0 needs more,
// -1 not HTTP.
int parse_request(const std::string &head, Request &r);
// A query's value for `key` ("" when absent).
std::string query_value(const std::string &query, const std::string &key);
// Whether `authorization` (the header's value) holds `password` as HTTP Basic
// (any user name).
bool basic_allows(const std::string &authorization, const std::string &password);
// The whole answer: status line, headers, body.
std::string http_answer(int code, const char *type, const std::string &body,
                        const char *extra_headers = "");
// The head alone, for an answer whose body follows in parts.
std::string http_head(int code, const char *type, const char *extra_headers);

// Whether a request's Host (the header's value) names this server: a
// loopback address, the listen address (`listen_host`, the ADDR of
// --listen; for a wildcard any address), localhost, or one of `names`
// (compared without case), each with or without a port. The port is not
// compared: an ssh tunnel may bring a browser's other port here. Anything
// else is a page of another site whose name was made to resolve to this
// board (DNS rebinding), and gets nothing.
bool host_allowed(const std::string &host, const std::string &listen_host,
                  const std::vector<std::string> &names);

// Whether ADDR (of ADDR:PORT) is on the loopback.
bool loopback_address(const std::string &addr);
// Reads a password: first line of an owner-only regular file. "" or the message.
std::string read_password(const std::string &path, std::string &password);

// Runs orvex-web; returns only on a start-up failure (1, after the message).
int web_run(const WebOptions &o);

#endif
