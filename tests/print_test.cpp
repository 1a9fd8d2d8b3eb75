// print_fixed against snprintf: the same bytes for every finite float that
// a reading can be, and snprintf's turn for everything else.
#include "kinds/kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

float from_bits(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

// The formats of the readings' log lines, and the bare conversions.
std::vector<std::string> formats() {
    std::vector<std::string> f = {"%.3f", "%.2f", "%.02f", "%.0f", "%.f", "%.9f"};
    for (const Kind &kind : kind_rows)
        f.push_back(kind.logged);
    return f;
}

size_t conversions(const std::string &format) {
    size_t n = 0;
    for (size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at + 1))
        n++;
    return n;
}

// Returns whether print_fixed wrote what snprintf writes, or left it to
// snprintf where it must; says where not.
bool agree(const std::string &format, float a, float b, size_t size = 256) {
    const double values[2] = {double(a), double(b)};
    size_t n = conversions(format);
    char want[256], got[256];
    memset(got, 0x55, sizeof got);
    int length = snprintf(want, size, format.c_str(), values[0], values[1]);
    size_t printed = print_fixed(got, size, format.c_str(), values, n);
    bool finite = std::isfinite(values[0]) && (n < 2 || std::isfinite(values[1]));
    bool fits = length >= 0 && size_t(length) < size;
    if (!finite || !fits) {
        if (printed == 0)
            return true;
        ADD_FAILURE() << "\"" << format << "\" of " << a << ", " << b << " in " << size
                      << " bytes: printed \"" << got << "\" where snprintf must";
        return false;
    }
    if (printed == size_t(length) && strcmp(got, want) == 0)
        return true;
    ADD_FAILURE() << "\"" << format << "\" of " << std::hexfloat << a << ", " << b
                  << ": snprintf \"" << want << "\", print_fixed \"" << std::string(got, printed)
                  << "\"";
    return false;
}

TEST(Print, EdgeCases) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {0.0f,
                            -0.0f,
                            0.125f, // ties of the printed places: printf rounds them to even
                            0.375f,
                            2.5f,
                            -2.5f,
                            0.0005f,
                            0.005f,
                            1.0005f,
                            27.435f,
                            81.37f,
                            612.5f,
                            999.995f,
                            9.9995f,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            16777217.0f,
                            inf,
                            -inf,
                            nan,
                            -nan};
    for (const std::string &format : formats())
        for (float a : values)
            for (float b : values)
                if (!agree(format, a, b))
                    return;
}

// Each kind's number, as status and MQTT show it: snprintf's bytes, for
// floats of every exponent.
TEST(Print, KindNumbers) {
    std::mt19937 rng(6);
    for (int i = 0; i < 200000; i++) {
        float value = from_bits(i < 4 ? uint32_t(0x7f800000u + i) : uint32_t(rng()));
        for (const Kind &kind : kind_rows) {
            char want[64], got[64];
            snprintf(want, sizeof want, kind.number, double(value));
            kind_number(kind, value, got, sizeof got);
            ASSERT_STREQ(got, want) << kind.name << " " << std::hexfloat << value;
        }
    }
}

// Lines that outgrow the buffer are snprintf's, which cuts them short.
TEST(Print, TooLongForTheBuffer) {
    const float big = std::numeric_limits<float>::max();
    for (size_t size : {size_t(1), size_t(2), size_t(10), size_t(40), size_t(44), size_t(45),
                        size_t(46), size_t(60), size_t(100)})
        for (const std::string &format : formats())
            for (float a : {big, -big, 1.5f, 0.0f})
                if (!agree(format, a, a, size))
                    return;
}

// Every exponent of a float, each with random fractions and signs, and
// a million random bit patterns: about a second on this machine.
TEST(Print, EveryExponent) {
    std::mt19937 rng(28);
    const std::string bare[] = {"%.3f", "%.02f", "%.2f"};
    for (uint32_t exponent = 0; exponent < 255; exponent++)
        for (int i = 0; i < 1000; i++) {
            uint32_t bits = (rng() & 0x807fffffu) | (exponent << 23);
            if (!agree(bare[i % 3], from_bits(bits), 0.0f))
                return;
        }
    for (int i = 0; i < 1000000; i++)
        if (!agree(bare[i % 3], from_bits(rng()), 0.0f))
            return;
}

// The readings' usual range, densely: every float of a few steps around
// each hundredth and thousandth from -100 to 2000.
TEST(Print, ReadingsDensely) {
    for (int k = -100000; k <= 2000000; k += 7) {
        float centre = float(k) / 1000.0f;
        float f = centre;
        for (int step = 0; step < 3; step++, f = std::nextafter(f, 3000.0f))
            if (!agree("%.3f", f, 0.0f) || !agree("%.2f", f, 0.0f))
                return;
    }
}

} // namespace
