// store: the history in SQLite, written in one transaction every few seconds.
#include "web/web.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Keeps incoming events and per-minute summaries in memory and moves them to SQLite, answering
// queries from both places at once. store_take queues an event and folds a numeric reading into
// its minute cell; store_flush writes events, cells and the open run in one transaction and
// empties the memory after the commit. The page functions read written rows after a cursor and
// join what still waits, and the gap walk derives unwatched spans from runs and link events. Raw
// events are kept for raw_days, minutes and runs for minute_days.
const double raw_days = 30, minute_days = 366;
// What waits while the disk refuses it: about an hour of a busy node's
// reports; past that the oldest raw events go (the minutes stay).
const size_t pending_max = 50000;
// Pruning once an hour of the boot clock; the first an hour after the first
// flush, so that a board without a clock of its own has its time by then.
const double prune_every = 3600;
// "orvw": the file is orvex-web's history (PRAGMA application_id).
const int application_id = 0x6f727677;

// Run at every open, so each statement has to be harmless on a file that already has its tables.
// IF NOT EXISTS leaves an existing table as it is: a column added here does not reach older files.
const char schema[] =
    // A reading is kept as its name and value (the most of the rows, so the
    // smallest); every other event as its line.
    "CREATE TABLE IF NOT EXISTS events(t REAL NOT NULL, kind TEXT NOT NULL, name TEXT,"
    " value TEXT, line TEXT);"
    "CREATE INDEX IF NOT EXISTS events_t ON events(t);"
    // The few events that are no reading, found by kind without reading past
    // a week of readings.
    "CREATE INDEX IF NOT EXISTS events_kind ON events(kind, t) WHERE kind <> 'reading';"
    "CREATE TABLE IF NOT EXISTS minutes(minute INTEGER NOT NULL, name TEXT NOT NULL,"
    " low REAL NOT NULL, sum REAL NOT NULL, n INTEGER NOT NULL, high REAL NOT NULL,"
    " PRIMARY KEY(minute, name)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY, start REAL NOT NULL,"
    " end REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS runs_end ON runs(end);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;";

// The tables and their columns, as the schema makes them: a file that
// holds these alone (and no application id) is an older orvex-web's.
const struct {
    const char *table;
    // In the order of the schema, since check_ours compares the whole list by position. A column
    // changed in the schema alone would make a file without an application id look like another
    // program's.
    std::vector<std::string> columns;
} our_tables[] = {
    {"events", {"t", "kind", "name", "value", "line"}},
    {"minutes", {"minute", "name", "low", "sum", "n", "high"}},
    {"runs", {"id", "start", "end"}},
    {"meta", {"key", "value"}},
};

// What failed, in one wording per cause whichever step met it: a full disk
// shows at an insert, at the commit or when the WAL's index grows, and is
// said once.
std::string failed(Store &s) {
    // The low byte is the primary code, so an extended code is matched by its family. The system
    // errno catches a full disk that SQLite reports as an I/O error.
    int code = sqlite3_errcode(s.db) & 0xff, err = sqlite3_system_errno(s.db);
    if (code == SQLITE_FULL || err == ENOSPC || err == EDQUOT)
        return s.path + ": the disk is full";
    return s.path + ": " + sqlite3_errmsg(s.db);
}

// A prepared statement that is finalized when it leaves its scope. If the SQL does not compile, st
// stays null; binding or stepping it then returns an error code instead of a row or SQLITE_DONE,
// so callers may bind before they test ok().
struct Stmt {
    sqlite3_stmt *st = nullptr;
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
    Stmt(sqlite3 *db, const std::string &sql) : Stmt(db, sql.c_str()) {}
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return st != nullptr; }
    std::string text(int i) const {
        const unsigned char *p = sqlite3_column_text(st, i);
        // SQL NULL becomes an empty string, because constructing a std::string from a null pointer
        // is undefined.
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(p));
    }
};

// Low, high, sum and n combine in any order, and the mean is sum / n at the time of reading. A
// stored mean could not be joined with later readings without its count.
void merge(Store::Cell &into, const Store::Cell &c) {
    into.low = std::min(into.low, c.low);
    into.high = std::max(into.high, c.high);
    into.sum += c.sum;
    into.n += c.n;
}

bool exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Gives 0 when the key is absent or cannot be read; store_flush takes a pruned_wall of 0 as "not
// pruned yet".
double meta_number(sqlite3 *db, const char *key) {
    Stmt q(db, "SELECT value FROM meta WHERE key = ?");
    sqlite3_bind_text(q.st, 1, key, -1, SQLITE_STATIC);
    return q.ok() && sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_double(q.st, 0) : 0;
}

// Whether the file is orvex-web's history, or none yet, read before
// anything is written to it. "" or what it is instead.
std::string check_ours(Store &s, bool &adopt) {
    adopt = false;
    Stmt id(s.db, "PRAGMA application_id");
    if (!id.ok() || sqlite3_step(id.st) != SQLITE_ROW)
        return failed(s);
    int app = sqlite3_column_int(id.st, 0);
    if (app == application_id)
        return "";
    std::vector<std::string> tables;
    // SQLite's own tables are left out, as they would not match any entry of our_tables.
    Stmt t(s.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name");
    while (t.ok() && sqlite3_step(t.st) == SQLITE_ROW)
        tables.push_back(t.text(0));
    if (!t.ok())
        return failed(s);
    // A foreign application id rules the file out whatever its tables are. With id 0 each table
    // found must be one of ours with the same columns; some may be missing, since the schema
    // creates them afterwards. A new file has no tables, so the loop does not run and it is
    // adopted.
    bool ours = app == 0;
    for (const std::string &name : tables) {
        const std::vector<std::string> *want = nullptr;
        for (const auto &o : our_tables)
            if (name == o.table)
                want = &o.columns;
        std::vector<std::string> columns;
        Stmt c(s.db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
        sqlite3_bind_text(c.st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        while (c.ok() && sqlite3_step(c.st) == SQLITE_ROW)
            columns.push_back(c.text(0));
        ours = ours && want != nullptr && columns == *want;
    }
    if (ours) {
        adopt = true; // new, or an orvex-web's from before the id
        return "";
    }
    char what[64];
    if (app != 0)
        snprintf(what, sizeof what, "application id 0x%08x", unsigned(app));
    else
        snprintf(what, sizeof what, "no application id");
    std::string list;
    for (const std::string &name : tables)
        list += (list.empty() ? "" : ", ") + name;
    return s.path + ": a database of another program (" + what +
           (list.empty() ? "" : "; tables: " + list) +
           "): orvex-web keeps its history in a file of its own; give it another --db";
}

// Who holds the history at `path`, as it said when it took it.
std::string holder(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string who;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        // Declared in the inner block so that it is finalized before sqlite3_close, which refuses
        // to close a connection with statements still open.
        Stmt q(db, "SELECT value FROM meta WHERE key = 'holder'");
        if (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            who = q.text(0);
    }
    // Outside the test, because a failed sqlite3_open_v2 usually leaves a handle that has to be
    // closed too.
    sqlite3_close(db);
    return who;
}

// Strictly past the cursor in (time, id) order. The id decides between events of the same time, so
// a page that ends among them neither repeats nor skips one: after the cursor (100, 7), the event
// (100, 8) follows and (100, 7) does not.
bool after(double t, long long id, const EventCursor &c) {
    return t > c.time || (t == c.time && id > c.id);
}

// The same order as ORDER BY t, rowid in the queries; written and waiting events could not be
// paged together otherwise.
bool event_before(const Event &x, const Event &y) {
    return x.time < y.time || (x.time == y.time && x.id < y.id);
}

// The in-memory twin of kind_clause: "*" is everything, "" everything but readings, and another
// word that kind alone. A change to one needs the same change in the other, or an event would
// appear or vanish when it is flushed.
bool of_kind(const Event &e, const std::string &kind) {
    return kind == "*" || (kind.empty() ? e.kind != "reading" : e.kind == kind);
}

// The kind's condition in SQL (a kind other than "reading" also says so in
// the words of the partial index, which SQLite then uses); ?6 is the kind.
std::string kind_clause(const std::string &kind) {
    if (kind == "*")
        return "";
    if (kind.empty())
        return " AND kind <> 'reading'";
    if (kind == "reading")
        return " AND kind = ?6";
    return " AND kind = ?6 AND kind <> 'reading'";
}

// One row of the events table as its event.
Event row_event(const Stmt &q) {
    Event e;
    // Column 5 is the line. It is set for events that are no reading, and the rest is parsed back
    // from it; a reading has NULL there and its line is built anew from name and value.
    if (sqlite3_column_type(q.st, 5) != SQLITE_NULL) {
        parse_event(q.text(5), e);
    } else {
        e.kind = q.text(2);
        e.name = q.text(3);
        e.value = q.text(4);
        e.time = sqlite3_column_double(q.st, 1);
        // The replace handler puts a substitute character for invalid UTF-8, where the default
        // handler of dump would throw.
        e.line =
            nlohmann::json{{"time", e.time}, {"kind", e.kind}, {"name", e.name}, {"value", e.value}}
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Id and time come from the row even after parsing, because the cursors are compared with
    // rowid and t. A time that differed from the column would make a page resume at the wrong
    // place.
    e.id = sqlite3_column_int64(q.st, 0);
    e.time = sqlite3_column_double(q.st, 1);
    return e;
}

// row_event reads these columns by position, so their order here is bound to its indices.
const char event_columns[] = "SELECT rowid, t, kind, name, value, line FROM events ";

} // namespace

// The wall clock dates the history but can be set forward or back. The boot clock cannot be set
// and counts time asleep, but starts again at a reboot. store_flush weighs one against the other
// when it prunes.
Clocks clocks_now() {
    struct timespec wall, boot;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return {double(wall.tv_sec) + double(wall.tv_nsec) / 1e9,
            double(boot.tv_sec) + double(boot.tv_nsec) / 1e9};
}

// Returns "" on success, or the reason with the store closed again. The order matters: the lock
// first, then the check of whose file it is, and the first write to the database only after that.
std::string store_open(Store &s, const std::string &path, const std::string &who) {
    store_close(s);
    // Starts from an empty store: events and cells not flushed before this call are dropped.
    s = Store();
    s.path = path;
    // One orvex-web to a history: a second would count each reading again.
    // The lock is flock(2)'s, which SQLite's own locks (fcntl) do not meet;
    // its descriptor is closed only after SQLite has let go of the file.
    s.lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (s.lock < 0)
        return path + ": " + strerror(errno);
    // LOCK_NB makes a held lock fail at once instead of waiting for the other process to end.
    if (flock(s.lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(s.lock);
        s.lock = -1;
        std::string first = holder(path);
        return path + ": another orvex-web keeps its history there" +
               (first.empty() ? "" : " (" + first + ")") + "; give each its own --db";
    }
    if (sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // The message belongs to the connection, so it is copied before store_close frees it.
        std::string why = path + ": " + (s.db ? sqlite3_errmsg(s.db) : "cannot open");
        store_close(s);
        return why;
    }
    // A reader (the page) never waits long on a writer: both are us.
    sqlite3_busy_timeout(s.db, 1000);
    bool adopt = false;
    std::string why = check_ours(s, adopt);
    // WAL lets a reader go on while a transaction is being written. With synchronous=NORMAL a
    // power cut may lose the last commits, but the database stays consistent.
    if (why.empty() &&
        (!exec(s.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !exec(s.db, schema)))
        why = failed(s);
    // The id is set after the schema has succeeded. If the process stops in between, the file
    // still has id 0 and our tables, and the next open adopts it again.
    if (why.empty() && adopt &&
        !exec(s.db, ("PRAGMA application_id = " + std::to_string(application_id)).c_str()))
        why = failed(s);
    if (why.empty() && !who.empty()) {
        Stmt h(s.db, "INSERT OR REPLACE INTO meta(key, value) VALUES('holder', ?)");
        sqlite3_bind_text(h.st, 1, who.c_str(), -1, SQLITE_TRANSIENT);
        if (!h.ok() || sqlite3_step(h.st) != SQLITE_DONE)
            why = failed(s);
    }
    if (why.empty()) {
        // Ids go on from the highest row written. In an empty table max() is NULL, which reads as
        // 0, so the first id is 1.
        Stmt m(s.db, "SELECT max(rowid) FROM events");
        if (m.ok() && sqlite3_step(m.st) == SQLITE_ROW)
            s.next_id = sqlite3_column_int64(m.st, 0) + 1;
        s.pruned_wall = meta_number(s.db, "pruned_wall");
        s.pruned_boot = meta_number(s.db, "pruned_boot");
    }
    if (!why.empty()) {
        store_close(s);
        return why;
    }
    return "";
}

// May be called on a store that is half open or already closed. SQLite goes first: closing any
// descriptor of a file drops the process's fcntl locks on it, and so would take SQLite's locks
// from under it.
void store_close(Store &s) {
    if (s.db != nullptr)
        sqlite3_close(s.db);
    s.db = nullptr;
    if (s.lock >= 0)
        close(s.lock);
    s.lock = -1;
}

// Takes an event into memory without touching the disk. The queries see it from here on, before
// any flush.
void store_take(Store &s, Event taken) {
    // Drops a tenth at a time, 5000 of 50000, so that the costly shift of the vector comes once in
    // 5000 events and not at each one while the disk refuses.
    if (s.pending.size() >= pending_max)
        s.pending.erase(s.pending.begin(), s.pending.begin() + pending_max / 10);
    // The id is given here and becomes the rowid in store_flush, so a cursor that points at a
    // waiting event still holds once the event is written.
    taken.id = s.next_id++;
    s.pending.push_back(std::move(taken));
    const Event &e = s.pending.back();
    // A run_start of 0 means that no run is open. An event dated outside the run widens it at that
    // end.
    if (s.run_start > 0) {
        s.run_start = std::min(s.run_start, e.time);
        s.run_end = std::max(s.run_end, e.time);
    }
    double v;
    if (e.kind == "reading" && !e.name.empty() && reading_number(e, v)) {
        // The minute counts from the epoch: a time of 125 s falls in minute 2, which covers 120 up
        // to 180. floor keeps this right for negative times, which a cast alone would round
        // towards zero.
        auto key = std::make_pair((long long)std::floor(e.time / 60), e.name);
        auto it = s.cells.find(key);
        if (it == s.cells.end())
            s.cells[key] = {v, v, v, 1};
        else
            merge(it->second, {v, v, v, 1});
    }
}

// A run id of 0 makes the next flush insert a new row. A run still open is not written here, so
// store_run_end has to come first for its last stretch to be kept.
void store_run_begin(Store &s, double t) {
    s.run = 0;
    s.run_start = s.run_end = t;
}

void store_run_end(Store &s) {
    // Flushed while run and run_start are still set, because this is what writes the run's last
    // end. Once they are zero, no flush touches that row again.
    store_flush(s);
    s.run = 0;
    s.run_start = s.run_end = 0;
}

std::string store_flush(Store &s) { return store_flush(s, clocks_now()); }

// Writes all that waits or nothing of it. On failure the reason is returned, the transaction is
// rolled back, and events and cells stay in memory under the same ids for the next call.
std::string store_flush(Store &s, const Clocks &c) {
    if (s.db == nullptr)
        return "";
    // An event dated ahead of the clock must not stretch the run into the future, where it would
    // hide a later gap. The end is not pulled back past the start.
    if (s.run_start > 0 && s.run_end > c.wall)
        s.run_end = std::max(s.run_start, c.wall);
    if (s.next_prune == 0)
        s.next_prune = c.boot + prune_every;
    bool prune = c.boot >= s.next_prune;
    if (s.pending.empty() && s.cells.empty() && s.run_start == 0 && !prune)
        return "";
    // IMMEDIATE takes the write lock now, so a busy database is met here, before anything has been
    // inserted.
    if (!exec(s.db, "BEGIN IMMEDIATE"))
        return failed(s);
    std::string why;
    // The time the history is pruned by: the clock, but no further than
    // the boot clock says has passed since the last prune. After a reboot
    // (the boot clock began again) the clock is all there is.
    double truth = s.pruned_wall == 0 || c.boot < s.pruned_boot
                       ? c.wall
                       : s.pruned_wall + (c.boot - s.pruned_boot);
    // The earlier of the two, so a wrong clock deletes too little and not too much. With the last
    // prune at wall 1000000 and boot 5000, a boot clock of 8600 gives a truth of 1003600; a wall
    // clock that has leapt a year ahead still prunes by 1003600.
    double by = std::min(c.wall, truth);
    {
        Stmt ev(s.db,
                "INSERT INTO events(rowid, t, kind, name, value, line) VALUES(?, ?, ?, ?, ?, ?)");
        // A cell holds what came since the last flush, so it is added to a minute already written.
        // Low 2, sum 10, n 4, high 3 joined by low 1, sum 3, n 2, high 2 becomes low 1, sum 13, n
        // 6, high 3.
        Stmt mi(s.db, "INSERT INTO minutes(minute, name, low, sum, n, high) VALUES(?,?,?,?,?,?) "
                      "ON CONFLICT(minute, name) DO UPDATE SET low = min(low, excluded.low), "
                      "high = max(high, excluded.high), sum = sum + excluded.sum, "
                      "n = n + excluded.n");
        if (!ev.ok() || !mi.ok())
            why = failed(s);
        for (size_t i = 0; why.empty() && i < s.pending.size(); i++) {
            const Event &e = s.pending[i];
            sqlite3_bind_int64(ev.st, 1, e.id);
            sqlite3_bind_double(ev.st, 2, e.time);
            sqlite3_bind_text(ev.st, 3, e.kind.c_str(), -1, SQLITE_TRANSIENT);
            // Both branches set parameters 4 to 6, NULLs included, because sqlite3_reset keeps the
            // bindings and an event would otherwise carry the name or line of the one before.
            if (e.kind == "reading") {
                sqlite3_bind_text(ev.st, 4, e.name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ev.st, 5, e.value.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_null(ev.st, 6);
            } else {
                sqlite3_bind_null(ev.st, 4);
                sqlite3_bind_null(ev.st, 5);
                sqlite3_bind_text(ev.st, 6, e.line.c_str(), -1, SQLITE_TRANSIENT);
            }
            if (sqlite3_step(ev.st) != SQLITE_DONE)
                why = failed(s);
            // A stepped statement has to be reset before it accepts new bindings.
            sqlite3_reset(ev.st);
        }
        for (auto it = s.cells.begin(); why.empty() && it != s.cells.end(); ++it) {
            sqlite3_bind_int64(mi.st, 1, it->first.first);
            sqlite3_bind_text(mi.st, 2, it->first.second.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(mi.st, 3, it->second.low);
            sqlite3_bind_double(mi.st, 4, it->second.sum);
            sqlite3_bind_int64(mi.st, 5, it->second.n);
            sqlite3_bind_double(mi.st, 6, it->second.high);
            if (sqlite3_step(mi.st) != SQLITE_DONE)
                why = failed(s);
            sqlite3_reset(mi.st);
        }
        if (why.empty() && s.run_start > 0) {
            // The first flush of a run inserts its row; later ones update that row, so a run cut
            // short by a crash still has the end of its last flush.
            Stmt run(s.db, s.run == 0 ? "INSERT INTO runs(start, end) VALUES(?, ?)"
                                      : "UPDATE runs SET start = ?, end = ? WHERE id = ?");
            sqlite3_bind_double(run.st, 1, s.run_start);
            sqlite3_bind_double(run.st, 2, s.run_end);
            if (s.run != 0)
                sqlite3_bind_int64(run.st, 3, s.run);
            if (!run.ok() || sqlite3_step(run.st) != SQLITE_DONE)
                why = failed(s);
        }
        if (why.empty() && prune) {
            Stmt a(s.db, "DELETE FROM events WHERE t < ?");
            Stmt b(s.db, "DELETE FROM minutes WHERE minute < ?");
            Stmt r(s.db, "DELETE FROM runs WHERE end < ?");
            Stmt m(s.db, "INSERT OR REPLACE INTO meta(key, value) VALUES('pruned_wall', ?), "
                         "('pruned_boot', ?)");
            // With by = 40000000, events before 37408000 go, and minutes below floor(8377600 / 60)
            // = 139626. The minute that contains the limit is kept whole.
            sqlite3_bind_double(a.st, 1, by - raw_days * 86400);
            sqlite3_bind_int64(b.st, 1, (long long)std::floor((by - minute_days * 86400) / 60));
            sqlite3_bind_double(r.st, 1, by - minute_days * 86400);
            // The time the boot clock vouches for is kept, not the lesser "by"; the next prune
            // measures on from it.
            sqlite3_bind_double(m.st, 1, truth);
            sqlite3_bind_double(m.st, 2, c.boot);
            // A statement that failed to compile does not return SQLITE_DONE either, so it is
            // caught here as well.
            if (sqlite3_step(a.st) != SQLITE_DONE || sqlite3_step(b.st) != SQLITE_DONE ||
                sqlite3_step(r.st) != SQLITE_DONE || sqlite3_step(m.st) != SQLITE_DONE)
                why = failed(s);
        }
    }
    if (why.empty() && !exec(s.db, "COMMIT"))
        why = failed(s);
    if (!why.empty()) {
        // Also undoes the minute sums already added, so that a retry does not count the same cells
        // twice.
        exec(s.db, "ROLLBACK");
        return why;
    }
    // Taken after the commit, so a rolled back insert leaves the id at 0 and is made again. The
    // run is the last insert into a table with rowids: minutes and meta are WITHOUT ROWID and do
    // not change this value.
    if (s.run == 0 && s.run_start > 0)
        s.run = sqlite3_last_insert_rowid(s.db);
    if (prune) {
        s.pruned_wall = truth;
        s.pruned_boot = c.boot;
        s.next_prune = c.boot + prune_every;
    }
    // Emptied after the commit has succeeded; until then these are the sole copy.
    s.pending.clear();
    s.cells.clear();
    return "";
}

// One page of minutes in (minute, name) order, strictly after the cursor, which is moved to the
// page's last row. The caller repeats with the same cursor until a page is empty. Both end minutes
// are included whole, even when from or to falls within them.
std::vector<Minute> store_minutes_page(Store &s, double from, double to, const std::string &name,
                                       MinuteCursor &after, size_t limit) {
    using Key = std::pair<long long, std::string>;
    long long a = (long long)std::floor(from / 60), b = (long long)std::floor(to / 60);
    std::vector<std::pair<Key, Store::Cell>> rows;
    bool full = false; // the page of written rows was full: more may follow
    if (s.db != nullptr) {
        // SQLite's default text order and std::string's are both bytewise, so the cursor and the
        // merge below see names in the same order. Parameter 6 exists only when a name is asked
        // for.
        Stmt q(s.db, std::string("SELECT minute, name, low, sum, n, high FROM minutes WHERE "
                                 "minute >= ?1 AND minute <= ?2 AND (minute > ?3 OR (minute = ?3 "
                                 "AND name > ?4))") +
                         (name.empty() ? "" : " AND name = ?6") +
                         " ORDER BY minute, name LIMIT ?5");
        sqlite3_bind_int64(q.st, 1, a);
        sqlite3_bind_int64(q.st, 2, b);
        sqlite3_bind_int64(q.st, 3, after.minute);
        sqlite3_bind_text(q.st, 4, after.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(q.st, 5, (long long)limit);
        if (!name.empty())
            sqlite3_bind_text(q.st, 6, name.c_str(), -1, SQLITE_TRANSIENT);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            rows.push_back({{sqlite3_column_int64(q.st, 0), q.text(1)},
                            {sqlite3_column_double(q.st, 2), sqlite3_column_double(q.st, 3),
                             sqlite3_column_double(q.st, 5), sqlite3_column_int64(q.st, 4)}});
        full = rows.size() >= limit;
    }
    // What waits for the flush joins them: its own minutes, or more of one
    // that is written already.
    Key from_key{after.minute, after.name};
    for (auto it = s.cells.upper_bound(from_key); it != s.cells.end() && it->first.first <= b;
         ++it) {
        if (it->first.first < a || (!name.empty() && it->first.second != name))
            continue;
        // Past the last written row of a full page there may be written rows not read yet. With a
        // limit of 2 and rows (10, a) and (10, b), a waiting (12, a) is left for later, since (11,
        // a) may come first.
        if (full && it->first > rows.back().first)
            break;
        auto at = std::lower_bound(
            rows.begin(), rows.end(), it->first,
            [](const std::pair<Key, Store::Cell> &r, const Key &k) { return r.first < k; });
        if (at != rows.end() && at->first == it->first)
            merge(at->second, it->second);
        else
            rows.insert(at, {it->first, it->second});
    }
    // Rows cut off here lie after the new cursor, so the next page finds them again, written or
    // waiting.
    if (rows.size() > limit)
        rows.resize(limit);
    std::vector<Minute> out;
    for (const auto &[key, c] : rows)
        if (c.n > 0)
            out.push_back({key.first, key.second, c.low, c.sum / double(c.n), c.high});
    if (!rows.empty()) {
        after.minute = rows.back().first.first;
        after.name = rows.back().first.second;
    }
    return out;
}

// One page of events in (time, id) order after the cursor, with both ends of the span included.
// The cursor stays where it is when the page is empty.
std::vector<Event> store_events_page(Store &s, double from, double to, const std::string &kind,
                                     EventCursor &c, size_t limit) {
    std::vector<Event> out;
    bool full = false;
    if (s.db != nullptr) {
        Stmt q(s.db, std::string(event_columns) +
                         "WHERE t >= ?1 AND t <= ?2 AND (t > ?3 OR (t = ?3 AND rowid > ?4))" +
                         kind_clause(kind) + " ORDER BY t, rowid LIMIT ?5");
        sqlite3_bind_double(q.st, 1, from);
        sqlite3_bind_double(q.st, 2, to);
        sqlite3_bind_double(q.st, 3, c.time);
        sqlite3_bind_int64(q.st, 4, c.id);
        sqlite3_bind_int64(q.st, 5, (long long)limit);
        if (!kind.empty() && kind != "*")
            sqlite3_bind_text(q.st, 6, kind.c_str(), -1, SQLITE_TRANSIENT);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            out.push_back(row_event(q));
        full = out.size() >= limit;
    }
    size_t written = out.size();
    // With a full page, a waiting event is taken only if it sorts before the last written one. One
    // further on could overtake rows not read yet, and the cursor would then skip those.
    for (const Event &e : s.pending)
        if (e.time >= from && e.time <= to && of_kind(e, kind) && after(e.time, e.id, c) &&
            (!full || event_before(e, out[written - 1])))
            out.push_back(e);
    std::sort(out.begin(), out.end(), event_before);
    if (out.size() > limit)
        out.resize(limit);
    if (!out.empty())
        c = {out.back().time, out.back().id};
    return out;
}

// The newest events first, without a cursor. The newest limit of the written rows and all the
// waiting ones are enough: whatever the query left out has limit newer events before it.
std::vector<Event> store_last_events(Store &s, double from, double to, const std::string &kind,
                                     size_t limit) {
    std::vector<Event> out;
    if (s.db != nullptr) {
        Stmt q(s.db, std::string(event_columns) + "WHERE t >= ?1 AND t <= ?2" + kind_clause(kind) +
                         " ORDER BY t DESC, rowid DESC LIMIT ?5");
        sqlite3_bind_double(q.st, 1, from);
        sqlite3_bind_double(q.st, 2, to);
        sqlite3_bind_int64(q.st, 5, (long long)limit);
        if (!kind.empty() && kind != "*")
            sqlite3_bind_text(q.st, 6, kind.c_str(), -1, SQLITE_TRANSIENT);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            out.push_back(row_event(q));
    }
    for (const Event &e : s.pending)
        if (e.time >= from && e.time <= to && of_kind(e, kind))
            out.push_back(e);
    std::sort(out.begin(), out.end(),
              [](const Event &x, const Event &y) { return event_before(y, x); });
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

// Counts events in equal columns over from up to, but not including, to. For 0 to 3600 in 60
// columns a column is 60 s wide, and an event at 125 counts in column 2.
std::vector<long long> store_event_counts(Store &s, double from, double to, const std::string &kind,
                                          int columns) {
    std::vector<long long> out(size_t(std::max(columns, 0)), 0);
    if (columns <= 0 || !(to > from))
        return out;
    double size = (to - from) / columns;
    // Held to the last column, because the division can round up to columns for a time just short
    // of to.
    auto column = [&](double t) { return std::min(columns - 1, int((t - from) / size)); };
    if (s.db != nullptr) {
        Stmt q(s.db, "SELECT t FROM events WHERE t >= ?1 AND t < ?2" + kind_clause(kind));
        sqlite3_bind_double(q.st, 1, from);
        sqlite3_bind_double(q.st, 2, to);
        if (!kind.empty() && kind != "*")
            sqlite3_bind_text(q.st, 6, kind.c_str(), -1, SQLITE_TRANSIENT);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            out[size_t(column(sqlite3_column_double(q.st, 0)))]++;
    }
    for (const Event &e : s.pending)
        if (e.time >= from && e.time < to && of_kind(e, kind))
            out[size_t(column(e.time))]++;
    return out;
}

// Sums up one name's values in count equal spans, from the minutes or, with raw, from the readings
// themselves. A bucket nothing fell into keeps n = 0. From the minutes, sum and n are of minute
// means, so a minute counts once however many readings it had.
std::vector<Bucket> store_buckets(Store &s, const std::string &name, double from, double to,
                                  int count, bool raw) {
    std::vector<Bucket> b(size_t(std::max(count, 0)));
    if (count <= 0 || !(to > from))
        return b;
    double size = (to - from) / count;
    auto add = [&](double t, double low, double mean, double high) {
        // floor and not a plain cast: a minute page also brings the minute that contains from,
        // whose middle can lie before it. With from 100 and size 60, a middle of 90 gives -1 and
        // is left out; a cast would give 0 and count it.
        int i = int(std::floor((t - from) / size));
        if (i < 0 || i >= count)
            return;
        Bucket &k = b[size_t(i)];
        // The first value sets low and high, since the initial ones are not measurements.
        k.low = k.n ? std::min(k.low, low) : low;
        k.high = k.n ? std::max(k.high, high) : high;
        k.sum += mean;
        k.n++;
    };
    if (!raw) {
        MinuteCursor c;
        for (std::vector<Minute> page;
             !(page = store_minutes_page(s, from, to, name, c, 2048)).empty();)
            for (const Minute &m : page)
                add(double(m.minute) * 60 + 30, m.low, m.mean, m.high);
        return b;
    }
    // The readings themselves, each a number of its own: the value as the
    // log shows it, which is a number whenever it has a digit (the node's
    // "nan" and "inf" have none).
    if (s.db != nullptr) {
        // The GLOB test is needed because CAST turns text without a leading number into 0, which
        // would draw a false reading.
        Stmt q(s.db, "SELECT t, CAST(value AS REAL) FROM events WHERE kind = 'reading' AND "
                     "name = ?3 AND t >= ?1 AND t < ?2 AND value GLOB '*[0-9]*'");
        sqlite3_bind_double(q.st, 1, from);
        sqlite3_bind_double(q.st, 2, to);
        sqlite3_bind_text(q.st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW) {
            double v = sqlite3_column_double(q.st, 1);
            add(sqlite3_column_double(q.st, 0), v, v, v);
        }
    }
    double v;
    for (const Event &e : s.pending)
        if (e.kind == "reading" && e.name == name && e.time >= from && e.time < to &&
            reading_number(e, v))
            add(e.time, v, v, v);
    return b;
}

// Only sets the span; the database is first read by store_next_gap, which hands out the gaps one
// by one.
GapWalk gap_walk(double from, double to) {
    GapWalk w;
    w.from = from;
    w.to = to;
    w.covered = from;
    return w;
}

namespace {

// Adds [a, b] to the walk; true when the gap held before is done (it does
// not touch this one) and is in `out`.
bool gap_add(GapWalk &w, double a, double b, bool before, Span &out) {
    // Clipped to the walk's span, so callers may pass whole runs and outages. What is left empty
    // adds nothing.
    a = std::max(a, w.from);
    b = std::min(b, w.to);
    if (b <= a)
        return false;
    // Gaps that touch become one, which is why the last is held back until the next is known. With
    // [100, 200] held, adding [200, 260] makes [100, 260]; adding [300, 320] then hands that out
    // and holds the new one. Only the end is extended, so gaps have to come in order of their
    // start.
    if (w.held && a <= w.gap.to) {
        w.gap.to = std::max(w.gap.to, b);
        return false;
    }
    bool ready = w.held;
    if (ready)
        out = w.gap;
    w.gap = {a, b, before};
    w.held = true;
    return ready;
}

// Collects the runs that meet the span, sorted by start, and enters the time before the first run
// as a gap. With no run at all, first stays infinite and the whole span is that gap.
void gap_start(Store &s, GapWalk &w) {
    w.started = true;
    double first = s.run_start > 0 ? s.run_start : INFINITY;
    if (s.db != nullptr) {
        Stmt q(s.db,
               "SELECT id, start, end FROM runs WHERE end >= ? AND start <= ? ORDER BY start");
        sqlite3_bind_double(q.st, 1, w.from);
        sqlite3_bind_double(q.st, 2, w.to);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            if (sqlite3_column_int64(q.st, 0) != s.run)
                w.runs.push_back({sqlite3_column_double(q.st, 1), sqlite3_column_double(q.st, 2)});
        Stmt m(s.db, "SELECT min(start) FROM runs");
        if (m.ok() && sqlite3_step(m.st) == SQLITE_ROW &&
            sqlite3_column_type(m.st, 0) != SQLITE_NULL)
            first = std::min(first, sqlite3_column_double(m.st, 0));
    }
    if (s.run_start > 0 && s.run_end >= w.from && s.run_start <= w.to)
        w.runs.push_back({s.run_start, s.run_end});
    std::sort(w.runs.begin(), w.runs.end(),
              [](const Span &x, const Span &y) { return x.from < y.from; });
    // Before the first run there is no history: not watched either.
    Span ignored;
    // The result can be ignored: nothing is held yet, so no gap can be finished by this call.
    gap_add(w, w.from, std::min(first, w.to), true, ignored);
    w.covered = std::max(w.from, std::min(first, w.to));
}

} // namespace

// Resumes where the last call stopped, going through the gaps between runs and the outages within
// them. All progress is in w, and it is moved on before each gap_add whose true result returns, or
// the next call would enter the same gap again. Returns false when no gap is left.
bool store_next_gap(Store &s, GapWalk &w, Span &gap) {
    if (!w.started)
        gap_start(s, w);
    while (!w.done) {
        if (w.run >= w.runs.size()) {
            // Now is no gap: the open run reaches it. A time past the last run is.
            w.done = true;
            if (w.covered < w.to && s.run_start == 0 && gap_add(w, w.covered, w.to, false, gap))
                return true;
            break;
        }
        const Span r = w.runs[w.run];
        if (!w.in_run) {
            w.in_run = true;
            w.lost = w.silent = false;
            w.link = EventCursor();
            w.page.clear();
            w.at = 0;
            // The time between what the earlier runs covered and this run's start was not watched.
            if (r.from > w.covered && gap_add(w, w.covered, r.from, false, gap))
                return true;
            continue;
        }
        // Events are read from the start of the run, not of the span: a link lost before w.from
        // has to be known as down at w.from, and gap_add clips the outage to the span.
        if (w.at == w.page.size()) {
            // Within a run, the link lost or the node silent is a gap too.
            w.page = store_events_page(s, r.from, std::min(r.to, w.to), "link", w.link, 256);
            w.at = 0;
            if (w.page.empty()) {
                w.in_run = false;
                w.run++;
                double down = w.down_since;
                bool was_down = w.lost || w.silent;
                // The greater of the two, because a run can end before an earlier one does, and
                // the time already covered must not shrink.
                w.covered = std::max(w.covered, r.to);
                // An outage that is still on when the run ends lasts up to that end.
                if (was_down && gap_add(w, down, r.to, false, gap))
                    return true;
            }
            continue;
        }
        const Event &e = w.page[w.at++];
        // Lost and silent are separate states, and the outage lasts while either holds. Lost at
        // 100, silent at 110, up at 120 and back at 130 make one gap from 100 to 130.
        bool was = w.lost || w.silent;
        if (e.value == "lost")
            w.lost = true;
        else if (e.value == "up")
            w.lost = false;
        else if (e.value == "silent")
            w.silent = true;
        else if (e.value == "back")
            w.silent = false;
        bool is = w.lost || w.silent;
        if (!was && is)
            w.down_since = e.time;
        else if (was && !is && gap_add(w, w.down_since, e.time, false, gap))
            return true;
    }
    // The last gap has no successor to push it out, so it is handed out once the walk is done.
    if (w.held) {
        w.held = false;
        gap = w.gap;
        return true;
    }
    return false;
}

// Reads page by page until an empty one and holds the whole span in memory.
std::vector<Minute> store_minutes(Store &s, double from, double to) {
    std::vector<Minute> all;
    MinuteCursor c;
    for (std::vector<Minute> page; !(page = store_minutes_page(s, from, to, "", c, 4096)).empty();)
        all.insert(all.end(), page.begin(), page.end());
    return all;
}

std::vector<Event> store_events(Store &s, double from, double to, bool readings) {
    std::vector<Event> all;
    // One cursor carries through the loop; a new one for each page would read the first page for
    // ever.
    EventCursor c;
    for (std::vector<Event> page;
         !(page = store_events_page(s, from, to, readings ? "*" : "", c, 1024)).empty();)
        all.insert(all.end(), page.begin(), page.end());
    return all;
}

// The whole walk at once, for callers that do not need the gaps one at a time.
std::vector<Span> store_gaps(Store &s, double from, double to) {
    std::vector<Span> all;
    GapWalk w = gap_walk(from, to);
    Span g;
    while (store_next_gap(s, w, g))
        all.push_back(g);
    return all;
}
