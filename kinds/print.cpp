// print: a reading's log line and number built as printf builds them,
// without printf for the common ones.
#include "kinds/kinds.h"

#include <charconv>
#include <cmath>
#include <cstring>

size_t print_fixed(char *out, size_t size, const char *format, const double *values, size_t n) {
    char *at = out;
    char *const end = out + size - 1; // room for the terminating zero
    size_t next = 0;
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            // The literal text up to the next conversion, at once.
            const char *stop = strchr(p, '%');
            size_t k = stop != nullptr ? size_t(stop - p) : strlen(p);
            if (k > size_t(end - at))
                return 0;
            memcpy(at, p, k);
            at += k;
            p += k;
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
