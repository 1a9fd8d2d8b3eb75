// say: how the guard tells a person what happened, on standard error.
//
// Principles of operation: every message is one line on standard error,
// written in one write(2), with a severity. Under systemd standard error is
// the journal (JOURNAL_STREAM names the stream), and each line then starts
// with the priority prefix that journald reads and strips ("<3>" an error,
// "<4>" a warning, "<6>" for information, as sd-daemon.h defines them), so
// that `journalctl -p warning` shows the failures and not the routine lines.
// Anywhere else (a terminal, a file, the tests) the text stands alone,
// exactly as written. Nothing here exits: start-up decides that.
//
// Safe to call from any thread: a line never mixes with another's.
#ifndef ORVEX_SAY_H
#define ORVEX_SAY_H

enum SayLevel {
    SAY_ERROR = 3,   // something failed: the guard is blind, mute or cannot start
    SAY_WARNING = 4, // something is wrong or was refused, and the guard goes on
    SAY_INFO = 6,    // a change worth knowing: a link back, a connection made
};

// Formats one line as printf does (the line feed is added when the format
// has none) and writes it with the prefix of `level` where the journal
// reads it; a message of several lines (a usage text) gets it on each.
void say(SayLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

// perror's line, "label: <the text of errno>", as an error.
void say_errno(const char *label);

// Whether standard error is the journal (lines get their prefix). Decided
// once, at the first message; say_reset() makes the next message decide
// again (for tests that move standard error).
bool say_to_journal();
void say_reset();

#endif
