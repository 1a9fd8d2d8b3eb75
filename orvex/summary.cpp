// summary: the period of the summary mail, its record and its text.
#include "orvex/summary.h"
#include "orvex/link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Works out when the periodic summary mail is due and builds its text from what was gathered in
// memory. Checked settings go to summary_next, which finds the next local send time, and
// summary_due compares that with the clock. The feeding functions fill a record made by
// summary_begin; summary_text renders it without changing or resetting it. Only the time of the
// last mail reaches the disk, through summary_save and summary_load. Nothing here locks, so one
// record must not be fed and rendered from two threads at once.
const char summary_file[] = "orvex.summary";

namespace {

// An entry's index is also its index in Summary::readings. Units are appended straight to the
// number, so those that need a space carry it.
const struct {
    const char *name, *label, *unit;
} kinds[summary_quantities] = {
    {"temperature", "room temperature", "°C"},
    {"onboard_temperature", "node temperature", "°C"},
    {"co", "CO", " ppm"},
    {"co2", "CO2", " ppm"},
};

std::string when(time_t t) { return local_time(t, "%Y-%m-%d %H:%M:%S"); }

// Seconds show only below an hour, and a zero after a larger unit stays: 59 gives "59 s", 3600
// gives "1 h 0 min".
std::string duration(long seconds) {
    if (seconds < 0)
        seconds = 0;
    long d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    std::string out;
    if (d > 0)
        out += std::to_string(d) + " d ";
    if (d > 0 || h > 0)
        out += std::to_string(h) + " h ";
    if (d > 0 || h > 0 || m > 0)
        out += std::to_string(m) + " min ";
    if (d == 0 && h == 0)
        out += std::to_string(s) + " s ";
    // Each part ends in a space, and without days and hours the seconds are written, so there is a
    // last character to drop.
    out.pop_back();
    return out;
}

// The earliest events are the ones kept; the 21st and later only raise the count.
void add(SummaryEvents &e, time_t at, const std::string &what) {
    if (e.kept.size() >= summary_events_max) {
        e.more++;
        return;
    }
    SummaryEvent ev;
    ev.at = at;
    ev.what = what;
    e.kept.push_back(ev);
}

// An outage ends: the newest one still open, if it was kept.
void close(SummaryEvents &e, time_t at) {
    // The test for 0 keeps an earlier outage's end when the one now ending was only counted, or
    // began before this record.
    if (!e.kept.empty() && e.kept.back().end == 0)
        e.kept.back().end = at;
}

void list(std::string &out, const char *title, const SummaryEvents &e, bool outages, time_t now) {
    size_t n = e.kept.size() + size_t(e.more);
    if (n == 0) {
        out += std::string(title) + ": none\n";
        return;
    }
    out += std::string(title) + ": " + std::to_string(n) + "\n";
    for (const SummaryEvent &ev : e.kept) {
        out += "  " + when(ev.at);
        if (outages)
            out += ev.end == 0 ? ", still at the end (" + duration(long(now - ev.at)) + " so far)"
                               : ", for " + duration(long(ev.end - ev.at));
        if (!ev.what.empty())
            out += ": " + ev.what;
        out += "\n";
    }
    if (e.more > 0)
        out += "  and " + std::to_string(e.more) + " more\n";
}

} // namespace

int summary_settings(const std::string &period, const std::string &at, SummarySettings &s,
                     std::string &error) {
    s = SummarySettings();
    if (period == "daily")
        s.period = SUMMARY_DAILY;
    else if (period == "weekly")
        s.period = SUMMARY_WEEKLY;
    else if (!period.empty()) {
        error = "SUMMARY: \"" + period + "\" is neither daily nor weekly";
        return 1;
    }
    if (at.empty())
        return 0;
    if (period.empty()) {
        error = "SUMMARY_AT: \"" + at + "\" without SUMMARY (daily or weekly) does nothing";
        return 1;
    }
    unsigned h = 0, m = 0;
    // sscanf alone would take "8:5", signs and blanks, so length, colon and characters are checked
    // first; "24:00" fails on the hour.
    if (at.size() != 5 || at[2] != ':' || strspn(at.c_str(), "0123456789:") != 5 ||
        sscanf(at.c_str(), "%2u:%2u", &h, &m) != 2 || h > 23 || m > 59) {
        error = "SUMMARY_AT: \"" + at + "\" is no time of day (HH:MM, 00:00 to 23:59)";
        return 1;
    }
    s.hour = int(h);
    s.minute = int(m);
    return 0;
}

time_t summary_next(const SummarySettings &s, time_t after) {
    struct tm day;
    localtime_r(&after, &day);
    int y = day.tm_year, mon = day.tm_mon, mday = day.tm_mday;
    // Each candidate day built afresh from its date: mktime moves a time in
    // a spring gap past it, and that must not shift the days after it.
    for (int i = 0; i < 16; i++) {
        struct tm tm = {};
        tm.tm_year = y;
        tm.tm_mon = mon;
        // May run past the month's end; mktime carries it over, so January 33 becomes February 2.
        tm.tm_mday = mday + i;
        tm.tm_hour = s.hour;
        tm.tm_min = s.minute;
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == time_t(-1))
            continue;
        // The autumn change repeats an hour: its first occurrence counts.
        struct tm here, before;
        // If mktime chose the second 02:30 of an autumn night, one hour earlier also reads 02:30
        // and is taken. On an ordinary day it reads 01:30, and t stays.
        time_t earlier = t - 3600;
        if (localtime_r(&t, &here) != nullptr && localtime_r(&earlier, &before) != nullptr &&
            before.tm_mday == here.tm_mday && before.tm_hour == here.tm_hour &&
            before.tm_min == here.tm_min)
            t = earlier;
        struct tm got;
        localtime_r(&t, &got);
        // Strictly later, so a summary sent at exactly 08:00:00 is not due again at once. Weekday
        // 1 is Monday; on a Monday already past the time, the answer comes at i = 7.
        if (t > after && (s.period != SUMMARY_WEEKLY || got.tm_wday == 1))
            return t;
    }
    return time_t(-1);
}

bool summary_due(const SummarySettings &s, time_t last, time_t start, time_t now) {
    if (s.period == SUMMARY_OFF)
        return false;
    // Daily at 08:00 with the last one on Monday at 08:00, this gives Tuesday 08:00, still a
    // single due summary on Thursday at 10:00. Once the caller stores that Thursday time, the next
    // is Friday 08:00.
    time_t next = summary_next(s, last != 0 ? last : start);
    return next != time_t(-1) && now >= next;
}

int summary_load(const char *path, time_t &last, std::string &error) {
    last = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return 1;
        error = std::string(path) + ": " + strerror(errno);
        return 2;
    }
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    int err = errno;
    ::close(fd);
    if (n < 0) {
        error = std::string(path) + ": " + strerror(err);
        return 2;
    }
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(buf, &end, 10);
    // The number may be followed by a newline or the end, nothing else. Zero is refused because a
    // `last` of 0 means no summary yet.
    if (n == 0 || errno != 0 || end == buf || (*end != '\n' && *end != '\0') || v <= 0) {
        error = std::string(path) + ": holds no time of a last summary";
        return 2;
    }
    last = time_t(v);
    return 0;
}

int summary_save(const char *path, time_t last, std::string &error) {
    std::string temp = std::string(path) + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = temp + ": " + strerror(errno);
        return 1;
    }
    std::string text = std::to_string((long long)last) + "\n";
    // The sync must come before the rename, or a power cut could leave the final name on a file
    // whose data never reached the disk.
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The rename is tried only when the temporary file is complete. If `ok` is still true inside,
    // the rename itself failed, so the message names `path` instead of the temporary file.
    if (!ok || rename(temp.c_str(), path) != 0) {
        if (ok)
            err = errno;
        unlink(temp.c_str());
        error = (ok ? std::string(path) : temp) + ": " + strerror(err);
        return 1;
    }
    return 0;
}

Summary summary_begin(time_t since) {
    Summary s;
    s.since = since;
    return s;
}

void summary_reading(Summary &s, const char *name, const char *value) {
    for (int i = 0; i < summary_quantities; i++) {
        if (strcmp(kinds[i].name, name) != 0)
            continue;
        char *end = nullptr;
        double v = strtod(value, &end);
        // Text without a number is dropped, and so is NaN (the one value unequal to itself): as a
        // first reading it would make every later comparison false.
        if (end == value || v != v)
            return;
        SummaryReading &r = s.readings[i];
        if (!r.seen || v < r.low) {
            r.low = v;
            r.low_text = value;
        }
        if (!r.seen || v > r.high) {
            r.high = v;
            r.high_text = value;
        }
        // Set only after both tests above, since the first reading has to fill the lowest and the
        // highest alike.
        r.seen = true;
        r.last = v;
        r.last_text = value;
    }
}

void summary_alert(Summary &s, time_t at, const std::string &what) { add(s.alerts, at, what); }

void summary_danger(Summary &s, time_t at) { add(s.dangers, at, ""); }

void summary_unsent(Summary &s, time_t at, const std::string &why) { add(s.unsent, at, why); }

void summary_link(Summary &s, time_t at, bool up, const std::string &why) {
    if (up)
        close(s.losses, at);
    else
        add(s.losses, at, why);
}

void summary_silence(Summary &s, time_t at, bool silent) {
    if (silent)
        add(s.silences, at, "");
    else
        close(s.silences, at);
}

const char *summary_subject(const SummarySettings &s) {
    return s.period == SUMMARY_WEEKLY ? "厨房监测周报" : "厨房监测日报";
}

std::string summary_text(const Summary &s, const SummarySettings &settings, time_t last,
                         time_t start, time_t now, const std::string &kitchen,
                         const std::string &host) {
    std::string out = settings.period == SUMMARY_WEEKLY ? "Weekly" : "Daily";
    out += " summary of the kitchen guard" + (kitchen.empty() ? std::string() : " of " + kitchen) +
           " on " + host + "\n";
    time_t from = last != 0 ? last : start;
    out += "period: " + when(from) + " to " + when(now) + "\n";
    // True after a restart within a period: the record then begins later than the last mail. After
    // an ordinary turn both times are equal, and the line is left out.
    if (s.since > from)
        out += "seen since the guard's start at " + when(s.since) +
               " (what it saw before is not kept across a restart)\n";
    for (int i = 0; i < summary_quantities; i++) {
        const SummaryReading &r = s.readings[i];
        const char *u = kinds[i].unit;
        out += std::string(kinds[i].label) + ": ";
        out += r.seen ? "lowest " + r.low_text + u + ", highest " + r.high_text + u + ", last " +
                            r.last_text + u + "\n"
                      : std::string("no reading\n");
    }
    list(out, "alert mails", s.alerts, false, now);
    list(out, "danger reports", s.dangers, false, now);
    list(out, "link losses", s.losses, true, now);
    list(out, "silences", s.silences, true, now);
    list(out, "mails not sent", s.unsent, false, now);
    out += "uptime: " + duration(long(now - start)) + " (since " + when(start) + ")\n";
    return out;
}
