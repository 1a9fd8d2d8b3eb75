// scan: a report's numbers read as sscanf reads them with its kind's
// pattern, without sscanf for the common line.
#include "orvex/orvex.h"

#include <cstdio>
#include <cstdlib>

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// isspace and isalnum of the C locale, which the guard never leaves, as
// tests without a call.
bool space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool alnum(unsigned char c) { return digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The end of a plain decimal number at `s` (an optional sign, digits, an
// optional point and digits, at least one digit in all) that nothing
// scanf might still take as part of a number follows; null otherwise.
const char *plain_number(const char *s) {
    if (*s == '+' || *s == '-')
        s++;
    int digits = 0;
    for (; digit(*s); s++)
        digits++;
    if (*s == '.')
        for (s++; digit(*s); s++)
            digits++;
    unsigned char next = *s;
    if (digits == 0 || alnum(next) || next == '.' || next == '+' || next == '-')
        return nullptr;
    return s;
}

} // namespace

int scan_report(const char *line, const char *pattern, float *first, float *second) {
    const char *in = line;
    const char *p = pattern;
    float *targets[2] = {first, second};
    int done = 0;
    while (*p != '\0') {
        if (space(*p)) {
            while (space(*p))
                p++;
            while (space(*in))
                in++;
            continue;
        }
        if (*p == '%') {
            // Only "%f", only as many as there are places for them.
            if (p[1] != 'f' || done == 2 || targets[done] == nullptr)
                return sscanf(line, pattern, first, second);
            while (space(*in))
                in++;
            if (*in == '\0')
                return done > 0 ? done : EOF;
            const char *end = plain_number(in);
            if (end == nullptr)
                return sscanf(line, pattern, first, second);
            char *stop = nullptr;
            float value = strtof(in, &stop);
            if (stop != end)
                return sscanf(line, pattern, first, second);
            *targets[done++] = value;
            in = end;
            p += 2;
            continue;
        }
        if (*in == '\0')
            return done > 0 ? done : EOF;
        if (*in != *p)
            return done;
        in++;
        p++;
    }
    return done;
}
