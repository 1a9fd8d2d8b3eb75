// store: the history in SQLite, written in one transaction every few seconds.
#include "web/web.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace {

const double raw_days = 30, minute_days = 366;
// What waits while the disk refuses it: about an hour of a busy node's
// reports; past that the oldest raw events go (the minutes stay).
const size_t pending_max = 50000;

// low, sum, n and high can be merged with later values of the same minute, which a stored mean
// could not.
const char schema[] =
    // A reading is kept as its name and value (the most of the rows, so the
    // smallest); every other event as its line.
    "CREATE TABLE IF NOT EXISTS events(t REAL NOT NULL, kind TEXT NOT NULL, name TEXT,"
    " value TEXT, line TEXT);"
    "CREATE INDEX IF NOT EXISTS events_t ON events(t);"
    "CREATE TABLE IF NOT EXISTS minutes(minute INTEGER NOT NULL, name TEXT NOT NULL,"
    " low REAL NOT NULL, sum REAL NOT NULL, n INTEGER NOT NULL, high REAL NOT NULL,"
    " PRIMARY KEY(minute, name)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY, start REAL NOT NULL,"
    " end REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS runs_end ON runs(end);";

std::string failed(Store &s, const char *what) {
    return s.path + ": " + what + ": " + sqlite3_errmsg(s.db);
}

// Holds a prepared statement for the life of a scope; a failed prepare leaves st null, which ok
// reports and sqlite3_finalize accepts. It must end before store_close, since sqlite3_close
// refuses while statements are open.
struct Stmt {
    sqlite3_stmt *st = nullptr;
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
    ~Stmt() { sqlite3_finalize(st); }
    bool ok() const { return st != nullptr; }
};

void merge(Store::Cell &into, const Store::Cell &c) {
    into.low = std::min(into.low, c.low);
    into.high = std::max(into.high, c.high);
    into.sum += c.sum;
    into.n += c.n;
}

} // namespace

// Returns an empty string, or the reason with the store closed again. sqlite3_open_v2 can hand
// back a handle even when it fails, so its message is copied out before store_close frees it.
std::string store_open(Store &s, const std::string &path) {
    s.path = path;
    if (sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        std::string why = path + ": " + (s.db ? sqlite3_errmsg(s.db) : "cannot open");
        store_close(s);
        return why;
    }
    // A reader (the page) never waits long on a writer: both are us.
    sqlite3_busy_timeout(s.db, 1000);
    char *err = nullptr;
    std::string why;
    if (sqlite3_exec(s.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     &err) != SQLITE_OK ||
        sqlite3_exec(s.db, schema, nullptr, nullptr, &err) != SQLITE_OK)
        why = path + ": " + (err ? err : "cannot set up the tables");
    sqlite3_free(err);
    if (!why.empty()) {
        store_close(s);
        return why;
    }
    return "";
}

void store_close(Store &s) {
    if (s.db != nullptr)
        sqlite3_close(s.db);
    s.db = nullptr;
}

// Queues the event for the next flush, stretches an open run to its time, and adds a numeric
// reading to its minute's cell. A time of 125 falls in minute 2; readings 4 and 5 there leave low
// 4, sum 9, n 2 and high 5.
void store_take(Store &s, Event taken) {
    // Drops the oldest 5000 in one go, so the shift of the whole vector is not paid for each new
    // event.
    if (s.pending.size() >= pending_max)
        s.pending.erase(s.pending.begin(), s.pending.begin() + pending_max / 10);
    s.pending.push_back(std::move(taken));
    const Event &e = s.pending.back();
    if (s.run_start > 0) {
        s.run_start = std::min(s.run_start, e.time);
        s.run_end = std::max(s.run_end, e.time);
    }
    double v;
    if (e.kind == "reading" && !e.name.empty() && reading_number(e, v)) {
        auto key = std::make_pair((long long)std::floor(e.time / 60), e.name);
        auto it = s.cells.find(key);
        if (it == s.cells.end())
            s.cells[key] = {v, v, v, 1};
        else
            merge(it->second, {v, v, v, 1});
    }
}

// A run of 0 means it has no row in runs yet, and a run_start above 0 means a run is open;
// store_flush makes the row.
void store_run_begin(Store &s, double t) {
    s.run = 0;
    s.run_start = s.run_end = t;
}

// The flush comes first, because store_flush writes the run's row only while run_start is set.
void store_run_end(Store &s) {
    store_flush(s);
    s.run = 0;
    s.run_start = s.run_end = 0;
}

// Writes pending, cells and the open run in one transaction, and returns an empty string on
// success or when there is nothing to do. why steers it: once it is set, the later steps are
// skipped and the transaction is rolled back, with pending and cells kept for the next try. A
// minute flushed before is merged by the ON CONFLICT clause, not replaced.
std::string store_flush(Store &s) {
    if (s.db == nullptr)
        return "";
    if (s.pending.empty() && s.cells.empty() && s.run_start == 0)
        return "";
    char *err = nullptr;
    if (sqlite3_exec(s.db, "BEGIN IMMEDIATE", nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = s.path + ": " + (err ? err : "begin");
        sqlite3_free(err);
        return why;
    }
    std::string why;
    {
        Stmt ev(s.db, "INSERT INTO events(t, kind, name, value, line) VALUES(?, ?, ?, ?, ?)");
        Stmt mi(s.db, "INSERT INTO minutes(minute, name, low, sum, n, high) VALUES(?,?,?,?,?,?) "
                      "ON CONFLICT(minute, name) DO UPDATE SET low = min(low, excluded.low), "
                      "high = max(high, excluded.high), sum = sum + excluded.sum, "
                      "n = n + excluded.n");
        if (!ev.ok() || !mi.ok())
            why = failed(s, "prepare");
        for (size_t i = 0; why.empty() && i < s.pending.size(); i++) {
            const Event &e = s.pending[i];
            sqlite3_bind_double(ev.st, 1, e.time);
            sqlite3_bind_text(ev.st, 2, e.kind.c_str(), -1, SQLITE_TRANSIENT);
            if (e.kind == "reading") {
                sqlite3_bind_text(ev.st, 3, e.name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ev.st, 4, e.value.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_null(ev.st, 5);
            } else {
                sqlite3_bind_null(ev.st, 3);
                sqlite3_bind_null(ev.st, 4);
                sqlite3_bind_text(ev.st, 5, e.line.c_str(), -1, SQLITE_TRANSIENT);
            }
            if (sqlite3_step(ev.st) != SQLITE_DONE)
                why = failed(s, "insert");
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
                why = failed(s, "insert");
            sqlite3_reset(mi.st);
        }
        // Kept after the event inserts: the id of a new run is read below from
        // sqlite3_last_insert_rowid, which must still be the one for runs. The minutes table has
        // no rowid, and the prune only deletes.
        if (why.empty() && s.run_start > 0) {
            Stmt run(s.db, s.run == 0 ? "INSERT INTO runs(start, end) VALUES(?, ?)"
                                      : "UPDATE runs SET start = ?, end = ? WHERE id = ?");
            sqlite3_bind_double(run.st, 1, s.run_start);
            sqlite3_bind_double(run.st, 2, s.run_end);
            if (s.run != 0)
                sqlite3_bind_int64(run.st, 3, s.run);
            if (!run.ok() || sqlite3_step(run.st) != SQLITE_DONE)
                why = failed(s, "run");
        }
        // Age is measured by event times and not by the clock, and the prune waits until they have
        // moved on more than an hour. With latest 40000000, raw events before 37408000 go, and
        // minutes before (40000000 - 31622400) / 60, cut to 139626.
        double latest = s.run_end;
        for (const Event &e : s.pending)
            latest = std::max(latest, e.time);
        if (why.empty() && latest - s.last_prune > 3600) {
            Stmt a(s.db, "DELETE FROM events WHERE t < ?");
            Stmt b(s.db, "DELETE FROM minutes WHERE minute < ?");
            Stmt c(s.db, "DELETE FROM runs WHERE end < ?");
            sqlite3_bind_double(a.st, 1, latest - raw_days * 86400);
            sqlite3_bind_int64(b.st, 1, (long long)((latest - minute_days * 86400) / 60));
            sqlite3_bind_double(c.st, 1, latest - minute_days * 86400);
            if (sqlite3_step(a.st) != SQLITE_DONE || sqlite3_step(b.st) != SQLITE_DONE ||
                sqlite3_step(c.st) != SQLITE_DONE)
                why = failed(s, "prune");
            else
                s.last_prune = latest;
        }
    }
    if (why.empty() && sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
        why = s.path + ": " + (err ? err : "commit");
        sqlite3_free(err);
    }
    if (!why.empty()) {
        sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return why;
    }
    // Set after COMMIT, so that after a rollback run is still 0 and the next flush inserts the row
    // again instead of updating one that is not there.
    if (s.run == 0 && s.run_start > 0)
        s.run = sqlite3_last_insert_rowid(s.db);
    // Cleared as soon as the tables hold them: store_minutes and store_events add memory to disk,
    // and would otherwise count these twice.
    s.pending.clear();
    s.cells.clear();
    return "";
}

// Joins the stored minutes with the cells not yet flushed, in order of minute and then name. Both
// ends count as whole minutes, so from 90 to 200 covers minutes 1 to 3. A minute may be partly on
// disk and partly in memory, and merging sums gives the true mean: sum 9 of n 2 with sum 3 of n 1
// gives 4.
std::vector<Minute> store_minutes(Store &s, double from, double to) {
    std::map<std::pair<long long, std::string>, Store::Cell> all;
    long long a = (long long)std::floor(from / 60), b = (long long)std::floor(to / 60);
    if (s.db != nullptr) {
        Stmt q(s.db, "SELECT minute, name, low, sum, n, high FROM minutes "
                     "WHERE minute >= ? AND minute <= ? ORDER BY minute");
        sqlite3_bind_int64(q.st, 1, a);
        sqlite3_bind_int64(q.st, 2, b);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            all[{sqlite3_column_int64(q.st, 0),
                 reinterpret_cast<const char *>(sqlite3_column_text(q.st, 1))}] = {
                sqlite3_column_double(q.st, 2), sqlite3_column_double(q.st, 3),
                sqlite3_column_double(q.st, 5), sqlite3_column_int64(q.st, 4)};
    }
    for (const auto &[key, c] : s.cells)
        if (key.first >= a && key.first <= b) {
            auto it = all.find(key);
            if (it == all.end())
                all[key] = c;
            else
                merge(it->second, c);
        }
    std::vector<Minute> out;
    for (const auto &[key, c] : all)
        if (c.n > 0)
            out.push_back({key.first, key.second, c.low, c.sum / double(c.n), c.high});
    return out;
}

// Gives stored and pending events in time order, leaving out readings unless asked for them. A row
// with a line is parsed back from it, and skipped if parse_event refuses it; a stored reading has
// no line, so one is built from its columns.
std::vector<Event> store_events(Store &s, double from, double to, bool readings) {
    std::vector<Event> out;
    if (s.db != nullptr) {
        Stmt q(s.db, readings ? "SELECT t, kind, name, value, line FROM events WHERE t >= ? AND "
                                "t <= ? ORDER BY t"
                              : "SELECT t, kind, name, value, line FROM events WHERE t >= ? AND "
                                "t <= ? AND kind <> 'reading' ORDER BY t");
        sqlite3_bind_double(q.st, 1, from);
        sqlite3_bind_double(q.st, 2, to);
        auto text = [&](int i) {
            const unsigned char *p = sqlite3_column_text(q.st, i);
            return p == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(p));
        };
        Event e;
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW) {
            if (sqlite3_column_type(q.st, 4) != SQLITE_NULL) {
                if (parse_event(text(4), e))
                    out.push_back(e);
                continue;
            }
            e = Event();
            e.time = sqlite3_column_double(q.st, 0);
            e.kind = text(1);
            e.name = text(2);
            e.value = text(3);
            // The replace handler is needed because dump by default throws on invalid UTF-8.
            e.line =
                nlohmann::json{
                    {"time", e.time}, {"kind", e.kind}, {"name", e.name}, {"value", e.value}}
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out.push_back(e);
        }
    }
    for (const Event &e : s.pending)
        if (e.time >= from && e.time <= to && (readings || e.kind != "reading"))
            out.push_back(e);
    // Pending events can overlap the stored ones in time, so the whole is sorted; at equal times
    // the stable sort leaves the stored ones first.
    std::stable_sort(out.begin(), out.end(),
                     [](const Event &x, const Event &y) { return x.time < y.time; });
    return out;
}

// Gives the runs that touch the window, not clipped to it, sorted by start. The open run is taken
// from memory and its row skipped by id, since the row holds its end as of the last flush; with
// run 0 no row is skipped, as the ids start at 1.
std::vector<Span> store_runs(Store &s, double from, double to) {
    std::vector<Span> out;
    if (s.db != nullptr) {
        Stmt q(s.db,
               "SELECT id, start, end FROM runs WHERE end >= ? AND start <= ? ORDER BY start");
        sqlite3_bind_double(q.st, 1, from);
        sqlite3_bind_double(q.st, 2, to);
        while (q.ok() && sqlite3_step(q.st) == SQLITE_ROW)
            if (sqlite3_column_int64(q.st, 0) != s.run)
                out.push_back({sqlite3_column_double(q.st, 1), sqlite3_column_double(q.st, 2)});
    }
    if (s.run_start > 0 && s.run_end >= from && s.run_start <= to)
        out.push_back({s.run_start, s.run_end});
    std::sort(out.begin(), out.end(), [](const Span &x, const Span &y) { return x.from < y.from; });
    return out;
}

// Finds the times between runs, after the last run if none is open, and within a run while the
// link is lost or the node silent. For closed runs 100 to 200 and 300 to 400 without link trouble,
// the window 0 to 500 gives 200 to 300 and 400 to 500.
std::vector<Span> store_gaps(Store &s, double from, double to) {
    std::vector<Span> gaps;
    std::vector<Span> runs = store_runs(s, from, to);
    std::vector<Event> events = store_events(s, from, to, false);
    // Clips to the window, drops what is then empty, and joins a span that touches the last one:
    // 100 to 200 and then 200 to 250 become 100 to 250.
    auto add = [&](double a, double b) {
        a = std::max(a, from);
        b = std::min(b, to);
        if (b <= a)
            return;
        if (!gaps.empty() && a <= gaps.back().to)
            gaps.back().to = std::max(gaps.back().to, b);
        else
            gaps.push_back({a, b});
    };
    // Before the first run there is no history, which is no outage.
    double first = s.run_start > 0 ? s.run_start : to;
    // The table is asked for its earliest start because runs holds just those that touch the
    // window. min over an empty table gives one row with NULL; first then stays at to if no run is
    // open, and no gap is made.
    if (s.db != nullptr) {
        Stmt q(s.db, "SELECT min(start) FROM runs");
        if (q.ok() && sqlite3_step(q.st) == SQLITE_ROW &&
            sqlite3_column_type(q.st, 0) != SQLITE_NULL)
            first = std::min(first, sqlite3_column_double(q.st, 0));
    }
    double covered = std::max(from, first);
    size_t k = 0;
    for (const Span &r : runs) {
        if (r.from > covered)
            add(covered, r.from);
        // Within a run, the link lost or the node silent is a gap too.
        bool lost = false, silent = false;
        // Two flags, as either trouble may end before the other: lost at 10, silent at 12, up at
        // 20 and back at 25 make one gap from 10 to 25. Both start clear in each run, so take_line
        // stores link events after the hello.
        double down_since = 0;
        // k carries on from run to run, which works because runs and events are both sorted by
        // time.
        for (; k < events.size() && events[k].time < r.from; k++) {
        }
        for (; k < events.size() && events[k].time <= r.to; k++) {
            const Event &e = events[k];
            if (e.kind != "link")
                continue;
            bool was = lost || silent;
            if (e.value == "lost")
                lost = true;
            else if (e.value == "up")
                lost = false;
            else if (e.value == "silent")
                silent = true;
            else if (e.value == "back")
                silent = false;
            bool is = lost || silent;
            if (!was && is)
                down_since = e.time;
            else if (was && !is)
                add(down_since, e.time);
        }
        if (lost || silent)
            add(down_since, r.to);
        covered = std::max(covered, r.to);
    }
    // Now is no gap: the open run reaches it. A time past the last run is.
    if (covered < to && s.run_start == 0)
        add(covered, to);
    return gaps;
}
