// kinds: the table of the node's report kinds that carry a number, read by
// everything that shows them: the monitor's parsing and log lines, its
// status answer, the MQTT client's Home Assistant discovery and orvexctl's
// labels. A new kind is one row here (and its binding in orvex/report.cpp).
//
// Neutral on purpose: no monitor records, so that mqtt/ and ctl/ may read it.
// The danger report is no row: it has no number, a rule of its own, a binary
// sensor and a status field of its own.
#ifndef ORVEX_KINDS_H
#define ORVEX_KINDS_H

#include <cstddef>

struct Kind {
    const char *name;            // MQTT topic below TOPIC, status key: "temperature"
    const char *title;           // for a person, in mails: "Room temperature"
    const char *selector;        // what a line holds to be tried: "Temperature"
    const char *pattern;         // scanner pattern (the onboard report has two conversions)
    const char *logged;          // printer format of its log line
    const char *number;          // the number as the log shows it: "%.3f"
    const char *unit;            // as the log writes it after the number: "°C", " ppm"
    const char *sensor;          // Home Assistant's entity name
    const char *device_class;    // Home Assistant's
    const char *sensor_unit;     // Home Assistant's unit_of_measurement
    const char *threshold;       // its key in orvex.conf; null: no threshold
    const char *threshold_label; // orvexctl's thresholds line
    const char *label;           // orvexctl status's label
    const char *warning;         // printer format: the reading, the new count
};

// A table of kinds: the daemon's, or one that a test builds.
struct Kinds {
    const Kind *rows;
    size_t count;
    const Kind *begin() const { return rows; }
    const Kind *end() const { return rows + count; }
};

const size_t kind_count = 4;

// In the order that discovery, status and orvexctl show them.
extern const Kind kind_rows[kind_count];

// kind_rows as a table.
Kinds report_kinds();

// Writes `format` with the `n` values into `out` (`size` bytes) as snprintf
// does, when the format is text and "%.Nf" conversions alone, each value is
// finite and the line fits; returns its length, or 0 where snprintf must
// write it instead.
size_t print_fixed(char *out, size_t size, const char *format, const double *values, size_t n);

// Formats `value` as the log shows kind's number, into `out` (at least 64 bytes).
void kind_number(const Kind &kind, float value, char *out, size_t size);

#endif
