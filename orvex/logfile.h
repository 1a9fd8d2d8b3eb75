// logfile: orvex.log, the one place the daemon's normal output goes.
//
// Principles of operation: standard output is the log (start-up appends it
// to orvex.log, redirect_stdout_to_file in orvex.h). Lines go out whole, in
// checked write(2) calls of our own: no stdio buffer stands between a report
// and the file. While the loop processes one read of the link, the report
// lines that read completed are held (logfile_hold) and all go out in one
// write(2) when the read is processed (logfile_flush), before the loop waits
// again: so a killed guard loses no line of a read it has processed, and a
// line written outside a read (the mail command's, "mail not sent") goes out
// at once, after whatever was held. A write that fails (a full disk, an I/O
// error, a file too large) is said once on standard error; the lines lost
// meanwhile are counted and said when writing works again. A write that got
// only part of its lines onto the disk is cut back to the last whole line, so
// the log stays line-aligned.
//
// On the disk: the lines of an alert (a threshold's warning, a danger line,
// the mail's command line) are synced (fdatasync) before the mail starts, so
// a power cut cannot take the record of a mail that went out; every other
// line is synced log_sync_seconds after the first line written since the
// last sync, at the latest (an SD card wears with each sync: a few seconds
// of readings at most are lost at a cut); with everything synced the log
// sets no deadline, so a guard at rest wakes for nothing. At start, before
// the first line is appended, an end that a cut left unfinished (a torn
// line, the NUL bytes of a size that reached the disk before its data) is
// cut back to the last whole line and said once.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_LOGFILE_H
#define ORVEX_LOGFILE_H

#include <chrono>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Writes one whole line (its line feed included) to the log at once, after
// any lines held, in the same write(2). Returns whether it reached the log.
bool logfile_write(const char *line, size_t n);

// From now until logfile_flush, logfile_add holds the lines it gets.
void logfile_hold();
// One whole line of a report: held while logfile_hold is in force (in order
// with logfile_write's lines), else written at once as logfile_write does.
void logfile_add(const char *line, size_t n);
// Writes the lines held in one write(2) and holds no more. Returns whether
// they all reached the log.
bool logfile_flush();

// Whether the log is failing: its last write did not reach the file (said
// once; over when a line goes out again).
bool logfile_failing();

// The longest wait from the first line written to its sync.
const int log_sync_seconds = 5;

// Syncs (fdatasync) what was written since the last sync, at once. Returns
// whether it is all on the disk; a log that cannot be synced (a pipe, a
// terminal) counts as synced. A failure is said once, and again when a sync
// works after it.
bool logfile_sync();
// Whether lines went out that are not synced yet.
bool logfile_unsynced();
// The loop's turn at `now`: syncs when lines have waited log_sync_seconds
// since the first turn that found them unsynced.
void logfile_sync_turn(std::chrono::steady_clock::time_point now);
// Milliseconds from `now` until that sync is due (0: due), -1 when nothing
// waits for one.
int logfile_sync_ms(std::chrono::steady_clock::time_point now);

// Called once at start-up, with `filename` on standard output and before
// anything is appended: a log whose end is no whole line (it does not end in
// a line feed, or ends in NUL bytes) is cut back to just after its last line
// feed (to nothing, when it has none), the cut synced, and what was taken
// off said once on standard error. Returns how many bytes were cut (0 when
// the end was whole, or standard output is no regular file), -1 after a
// message when the end could not be read or cut; the guard appends either way.
long logfile_mend(const char *filename);

// Formats one line as printf does and writes it with logfile_write.
bool logfile_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reopens `filename` on standard output with the checks of start-up (on
// SIGHUP: a rotated log). When they refuse, says so and keeps the old file.
void logfile_reopen(const char *filename);

// What kind of file `mode` describes, for messages: "a FIFO", "a directory" ...
const char *file_kind(mode_t mode);

// Opens `name` with `flags` (and `mode`, for O_CREAT) as a file others may
// control: no symbolic link followed, never blocking on a FIFO, close-on-
// exec; `st` is what the descriptor is. Returns it; -2 after "NAME: not a
// regular file but a FIFO" (a symbolic link, a directory ...); -1 with errno
// for the caller to report. The descriptor is non-blocking.
int open_regular(const char *name, int flags, mode_t mode, struct stat &st);

#endif
