// logfile: orvex.log, the one place the daemon's normal output goes.
//
// Principles of operation: standard output is the log (start-up appends it
// to orvex.log, redirect_stdout_to_file in orvex.h). Every line goes out in
// one write(2) of its own, whole, at once: no stdio buffer stands between a
// report and the file, so a killed guard loses nothing, and a failed write
// cannot leave half a line behind to be glued to the next one. A write that
// fails (a full disk, an I/O error, a file too large) is said once on
// standard error; the lines lost meanwhile are counted and said when writing
// works again. A write that got only part of a line onto the disk is cut
// back, so the log stays line-aligned.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_LOGFILE_H
#define ORVEX_LOGFILE_H

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Writes one whole line (its line feed included) to the log. Returns whether
// it reached the log.
bool log_write(const char *line, size_t n);

// Formats one line as printf does and writes it with log_write.
bool log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reopens `filename` on standard output with the checks of start-up (on
// SIGHUP: a rotated log). When they refuse, says so and keeps the old file.
void log_reopen(const char *filename);

// What kind of file `mode` describes, for messages: "a FIFO", "a directory" ...
const char *file_kind(mode_t mode);

// Opens `name` with `flags` (and `mode`, for O_CREAT) as a file others may
// control: no symbolic link followed, never blocking on a FIFO, close-on-
// exec; `st` is what the descriptor is. Returns it; -2 after "NAME: not a
// regular file but a FIFO" (a symbolic link, a directory ...); -1 with errno
// for the caller to report. The descriptor is non-blocking.
int open_regular(const char *name, int flags, mode_t mode, struct stat &st);

#endif
