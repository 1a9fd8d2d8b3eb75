// scan: a report's numbers read as sscanf reads them with its kind's
// pattern, without sscanf for the common line.
#include "orvex/orvex.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// isspace and isalnum of the C locale, which the guard never leaves, as
// tests without a call.
constexpr bool space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool alnum(unsigned char c) {
    return digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// A plain decimal number at `s` (an optional sign, digits, an optional
// point and digits, at least one digit in all) that nothing scanf might
// still take as part of a number follows: its value in *value and its end;
// null for any other text, which sscanf reads instead.
const char *plain_number(const char *s, float *value) {
    // Digits that, the point left out, make an integer of at most 2^24 and
    // have at most ten places are, with the power of ten, exact floats: one
    // division then rounds as strtof rounds the decimal (the fast path of
    // Clinger's algorithm). Every other number goes to from_chars, which
    // also rounds as strtof does, or to strtof for what from_chars refuses
    // (a number out of the float range).
    static const float ten[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    const char *start = s;
    bool negative = *s == '-';
    if (*s == '+' || *s == '-')
        s++;
    // Nineteen digits always fit; more make no small number anyway.
    uint64_t integer = 0;
    int digits = 0, places = 0;
    for (; digit(*s); s++, digits++)
        if (digits < 19)
            integer = integer * 10 + uint64_t(*s - '0');
    if (*s == '.')
        for (s++; digit(*s); s++, digits++, places++)
            if (digits < 19)
                integer = integer * 10 + uint64_t(*s - '0');
    unsigned char next = *s;
    if (digits == 0 || alnum(next) || next == '.' || next == '+' || next == '-')
        return nullptr;
    if (digits <= 19 && integer <= (uint64_t(1) << 24) && places <= 10) {
        float v = float(integer) / ten[places];
        *value = negative ? -v : v;
        return s;
    }
    float v = 0;
    std::from_chars_result r = std::from_chars(start + (*start == '+'), s, v);
    if (r.ec != std::errc() || r.ptr != s) {
        char *stop = nullptr;
        v = strtof(start, &stop);
        if (stop != s)
            return nullptr;
    }
    *value = v;
    return s;
}

// A pattern taken apart once: runs of text that stand for themselves,
// white space, conversions. The guard asks with the same few patterns all
// the time; a pattern is known by its address and checked by its text.
// Only the monitor's thread reads reports.
enum PieceKind { TEXT, SPACE, FLOAT, OTHER };
struct Piece {
    PieceKind kind;
    size_t at, len; // TEXT: where in the pattern, how long
};
struct Prepared {
    const char *pattern = nullptr;
    std::string text;
    std::vector<Piece> pieces;
    // Once the last conversion is read, what follows it cannot change
    // what sscanf returns: the pieces up to it are all that is matched.
    size_t matched = 0;
};

const Prepared &prepared(const char *pattern) {
    static Prepared kept[8];
    static size_t next = 0;
    for (const Prepared &k : kept)
        if (k.pattern == pattern && strcmp(k.text.c_str(), pattern) == 0)
            return k;
    Prepared &k = kept[next];
    next = (next + 1) % (sizeof kept / sizeof *kept);
    k.pattern = nullptr;
    k.text = pattern;
    k.pieces.clear();
    for (const char *p = pattern; *p != '\0';) {
        k.pieces.push_back({TEXT, 0, 0});
        Piece &piece = k.pieces.back();
        if (space(*p)) {
            piece = {SPACE, 0, 0};
            while (space(*p))
                p++;
        } else if (*p == '%') {
            piece = {p[1] == 'f' ? FLOAT : OTHER, 0, 0};
            p += p[1] == 'f' ? 2 : 1;
            if (piece.kind == OTHER)
                break; // sscanf reads the line from here on
        } else {
            const char *start = p;
            while (*p != '\0' && *p != '%' && !space(*p))
                p++;
            piece = {TEXT, size_t(start - pattern), size_t(p - start)};
        }
    }
    k.matched = k.pieces.size();
    while (k.matched > 0 && k.pieces[k.matched - 1].kind != FLOAT &&
           k.pieces[k.matched - 1].kind != OTHER)
        k.matched--;
    if (k.matched == 0)
        k.matched = k.pieces.size(); // no conversion: the text decides between 0 and EOF
    k.pattern = pattern;
    return k;
}

} // namespace

int scan_report(const char *line, const char *pattern, float *first, float *second) {
    const Prepared &k = prepared(pattern);
    const char *in = line;
    const char *const line_end = line + strlen(line);
    float *targets[2] = {first, second};
    int done = 0;
    for (size_t i = 0; i < k.matched; i++) {
        const Piece &piece = k.pieces[i];
        switch (piece.kind) {
        case TEXT: {
            const char *text = pattern + piece.at;
            if (size_t(line_end - in) >= piece.len && memcmp(in, text, piece.len) == 0) {
                in += piece.len;
                break;
            }
            // Where the line first differs tells a mismatch from its end.
            for (size_t j = 0; j < piece.len; j++) {
                if (in[j] == '\0')
                    return done > 0 ? done : EOF;
                if (in[j] != text[j])
                    return done;
            }
            break; // not reached: the text was not all there
        }
        case SPACE:
            while (space(*in))
                in++;
            break;
        case FLOAT: {
            if (done == 2 || targets[done] == nullptr)
                return sscanf(line, pattern, first, second);
            while (space(*in))
                in++;
            if (*in == '\0')
                return done > 0 ? done : EOF;
            const char *end = plain_number(in, targets[done]);
            if (end == nullptr)
                return sscanf(line, pattern, first, second);
            done++;
            in = end;
            break;
        }
        case OTHER:
            return sscanf(line, pattern, first, second);
        }
    }
    return done;
}
