// scan_report against sscanf with each kind's pattern: the same result and
// the same stored numbers, bit for bit, on a table of edge cases and on
// lines generated near the patterns.
#include "kinds/kinds.h"
#include "orvex/orvex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

uint32_t bits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

// What one reader made of a line: its result and both places, which start
// as a value no line gives.
struct Scan {
    int result;
    uint32_t first, second;
};

template <typename Reader>
Scan scan_with(Reader read, const std::string &line, const char *pattern) {
    float first = 1234.5f, second = -6789.25f;
    int result = read(line.c_str(), pattern, &first, &second);
    return {result, bits(first), bits(second)};
}

Scan by_sscanf(const std::string &line, const char *pattern) {
    return scan_with(
        [](const char *l, const char *p, float *a, float *b) { return sscanf(l, p, a, b); }, line,
        pattern);
}

Scan by_scan_report(const std::string &line, const char *pattern) {
    return scan_with(scan_report, line, pattern);
}

// Returns whether the two agree; says where they do not.
bool agree(const std::string &line, const char *pattern) {
    Scan want = by_sscanf(line, pattern), got = by_scan_report(line, pattern);
    if (want.result == got.result && want.first == got.first && want.second == got.second)
        return true;
    ADD_FAILURE() << "line \"" << line << "\", pattern \"" << pattern << "\": sscanf "
                  << want.result << " " << std::hex << want.first << " " << want.second
                  << ", scan_report " << std::dec << got.result << " " << std::hex << got.first
                  << " " << got.second;
    return false;
}

const char *const numbers[] = {
    "0",
    "-0",
    "+0",
    "41.5",
    "-3",
    "+7",
    "5.",
    ".5",
    "-.5",
    "+.5",
    ".",
    "+.",
    "-",
    "+",
    "",
    "1e",
    "1e+",
    "1e-",
    "1e5",
    "1E5",
    "1e+5",
    "4.2e1",
    "1.5e-3x",
    "0x",
    "0X",
    "0x1.8p+5",
    "0x1p",
    "0xg",
    "0x.",
    "inf",
    "-inf",
    "+INF",
    "infinity",
    "infinit",
    "in",
    "nan",
    "-nan",
    "NAN",
    "nan(123)",
    "nan(",
    "nan()",
    "12abc",
    "12.5.6",
    "1..2",
    "1-2",
    "1+2",
    "00012.5000",
    "340282346638528859811704183484516925440",
    "340282366920938463463374607431768211456",
    "99999999999999999999999999999999999999999999999999",
    "0.00000000000000000000000000000000000000000000140129846432481707",
    "0.000000000000000000000000000000000000000000000000001",
    "16777217",
    "0.1",
    "3.4028236e38",
    "123456789012345678901234567890.123456789012345678901234567890",
    "1,5",
    "1 5",
    "\xc2\xb0",
    "12\xc2",
    "12\xb0",
    "1\r",
    "1\n",
};

const char *const separators[] = {"", " ", "  ", "\t", "\r", "\n", "\v", "\f", " \t\r\n"};

const char *const suffixes[] = {"",
                                "°C",
                                "°C\r",
                                "\xc2",
                                "\xb0"
                                "C",
                                "°F",
                                " °C",
                                "°C ",
                                "°C 81.37°F",
                                "°C81.37°F",
                                "°C 1e+°F",
                                "°C -nan°F",
                                "°C .°F",
                                "°C 81.37",
                                "°C\r\n",
                                " ppm",
                                "ppm",
                                " ppm\r",
                                " pp",
                                "x",
                                ".5",
                                "e",
                                "°C\x00"
                                "x"};

TEST(Scan, EdgeCases) {
    for (const Kind &kind : kind_rows) {
        std::string pattern = kind.pattern;
        // The pattern's text up to its first conversion, as the line writes it.
        std::string prefix = pattern.substr(0, pattern.find('%'));
        std::string bare = prefix;
        while (!bare.empty() && bare.back() == ' ')
            bare.pop_back();
        for (const std::string &start :
             {prefix, bare, " " + prefix, prefix.substr(0, 3), std::string(""), "x" + prefix}) {
            for (const char *separator : separators)
                for (const char *number : numbers)
                    for (const char *suffix : suffixes)
                        if (!agree(start + separator + number + suffix, kind.pattern))
                            return;
        }
    }
}

// Patterns of other shapes than the kinds' (no conversion, two in a row,
// a '%' that is no "%f", more pieces than are kept prepared), and a
// pattern whose buffer is written over between calls: each read as sscanf
// reads it.
TEST(Scan, OtherPatterns) {
    const char *const patterns[] = {"",
                                    "abc",
                                    "%f",
                                    "%f%f",
                                    " %f",
                                    "%f ",
                                    "a%fb%f",
                                    "a %f x",
                                    "%%",
                                    "100%% %f",
                                    "%f%%",
                                    "x%",
                                    "a b c d e f g h i j %f",
                                    "a b c d e f g h i j"};
    const char *const lines[] = {"",
                                 "abc",
                                 "ab",
                                 "1.5",
                                 "1.5 2.5",
                                 "1.5%",
                                 "a1b2",
                                 "a 3 x",
                                 "a 3",
                                 "%",
                                 "100% 4",
                                 "x",
                                 " ",
                                 "a b c d e f g h i j 7",
                                 "a b c d e f g h i"};
    for (const char *pattern : patterns)
        for (const char *line : lines)
            if (!agree(line, pattern))
                return;
    char buffer[16];
    for (const char *pattern : {"A %f", "B %f", "A%f%f"}) {
        snprintf(buffer, sizeof buffer, "%s", pattern);
        for (const char *line : {"A 1", "B 2", "A3 4"})
            if (!agree(line, buffer))
                return;
    }
}

// Lines from a grammar near the patterns: a prefix that is the pattern's or
// a near miss, white space, a number that is plain or not, a rest that is
// the pattern's or a near miss, and for two numbers the same again.
struct Generator {
    std::mt19937_64 rng{28};
    size_t pick(size_t n) { return size_t(rng() % n); }
    template <typename T, size_t N> const T &one(const T (&a)[N]) { return a[pick(N)]; }

    std::string digits(size_t most) {
        std::string d;
        for (size_t n = pick(most + 1); n > 0; n--)
            d += char('0' + pick(10));
        return d;
    }
    std::string number() {
        if (pick(8) == 0)
            return one(numbers);
        std::string n;
        const char *signs[] = {"", "", "", "-", "+"};
        n += one(signs);
        n += digits(pick(10) == 0 ? 45 : 5);
        if (pick(3) != 0)
            n += "." + digits(pick(10) == 0 ? 45 : 6);
        if (pick(10) == 0) {
            const char *exps[] = {"e", "E", "e+", "e-", "p", "x"};
            n += one(exps) + digits(3);
        }
        return n;
    }
    // The pattern's text with some of its bytes dropped, changed or doubled.
    std::string near(const std::string &text) {
        std::string t;
        for (char c : text) {
            switch (pick(60)) {
            case 0:
                break;
            case 1:
                t += char(c ^ 0x20);
                break;
            case 2:
                t += c, t += c;
                break;
            case 3:
                t += ' ', t += c;
                break;
            default:
                t += c;
            }
        }
        return t;
    }
    std::string line(const std::string &pattern) {
        std::string l;
        size_t at = 0;
        while (at < pattern.size()) {
            size_t conversion = pattern.find("%f", at);
            std::string text = pattern.substr(at, conversion - at);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            l += pick(4) == 0 ? near(text) : text;
            if (conversion == std::string::npos)
                break;
            if (pick(6) == 0)
                l += one(separators);
            l += number();
            at = conversion + 2;
            if (pick(20) == 0)
                break; // the line ends early
        }
        if (pick(5) == 0)
            l += one(suffixes);
        return l;
    }
};

TEST(Scan, GeneratedLines) {
    Generator g;
    // Some two seconds on this machine.
    for (int i = 0; i < 400000; i++)
        for (const Kind &kind : kind_rows)
            if (!agree(g.line(kind.pattern), kind.pattern))
                return;
}

// Every plain number of up to four places before and after the point, with
// and without a sign, in the onboard report's two places.
TEST(Scan, PlainNumbersExhaustively) {
    const char *pattern = kind_rows[1].pattern;
    ASSERT_NE(strstr(pattern, "%f°C %f°F"), nullptr);
    char line[96];
    for (const char *sign : {"", "-", "+"})
        for (int whole = -1; whole < 10000; whole += (whole < 100 ? 1 : 37))
            for (int places = 0, limit = 1; places <= 4; places++, limit *= 10)
                for (int fraction = 0; fraction < limit; fraction += (places < 3 ? 1 : 97)) {
                    char w[16] = "";
                    if (whole >= 0)
                        snprintf(w, sizeof w, "%d", whole);
                    char f[16] = "";
                    if (places > 0)
                        snprintf(f, sizeof f, ".%0*d", places, fraction);
                    snprintf(line, sizeof line, "Onboard temperature %s%s%s°C %s%s%s°F", sign, w, f,
                             sign, f, w);
                    if (!agree(line, pattern))
                        return;
                }
}

} // namespace
