// print: a reading's log line and number built as printf builds them,
// without printf for the common ones.
#include "kinds/kinds.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// A reading is a float, printed with a few places: scaled by 10^places it
// stays exact in a double (24 bits of the float and at most 14 of 5^6),
// so rounding it to an integer in the current rounding mode rounds as
// printf rounds the exact value, ties included. Returns the end, or null
// for a value this does not cover.
char *fixed_float(char *at, char *end, double value, int places) {
    static const double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    if (places > 6 || double(float(value)) != value || !(std::fabs(value) < 1e9))
        return nullptr;
    // Adding 2^52 leaves no bits below the units: the sum is rounded to an
    // integer in the current rounding mode, as nearbyint would, without
    // its call.
    const double two52 = 4503599627370496.0;
    uint64_t q = uint64_t((std::fabs(value) * scale[places] + two52) - two52);
    // The digits from the last: the places, the point, the whole part (each
    // a division by the constant ten, which compiles to a multiplication).
    char digits[32];
    char *d = digits + sizeof digits;
    for (int i = 0; i < places; i++) {
        *--d = char('0' + q % 10);
        q /= 10;
    }
    if (places > 0)
        *--d = '.';
    do {
        *--d = char('0' + q % 10);
        q /= 10;
    } while (q != 0);
    if (std::signbit(value))
        *--d = '-';
    size_t k = size_t(digits + sizeof digits - d);
    if (k > size_t(end - at))
        return nullptr;
    memcpy(at, d, k);
    return at + k;
}

} // namespace

size_t print_fixed(char *out, size_t size, const char *format, const double *values, size_t n) {
    char *at = out;
    char *const end = out + size - 1; // room for the terminating zero
    size_t next = 0;
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            // The literal text up to the next conversion: a few bytes,
            // copied as they are read, cheaper than a search and a copy.
            for (; *p != '\0' && *p != '%'; p++) {
                if (at == end)
                    return 0;
                *at++ = *p;
            }
            continue;
        }
        // Only "%.Nf" (N may have leading zeros), for a finite value.
        if (p[1] != '.' || next == n || !std::isfinite(values[next]))
            return 0;
        int precision = 0;
        const char *q = p + 2;
        for (; *q >= '0' && *q <= '9' && q - p < 6; q++)
            precision = precision * 10 + (*q - '0');
        if (*q != 'f')
            return 0;
        if (char *done = fixed_float(at, end, values[next], precision)) {
            at = done;
            next++;
            p = q + 1;
            continue;
        }
        std::to_chars_result r =
            std::to_chars(at, end, values[next++], std::chars_format::fixed, precision);
        if (r.ec != std::errc())
            return 0;
        at = r.ptr;
        p = q + 1;
    }
    if (next != n)
        return 0;
    *at = '\0';
    return size_t(at - out);
}
