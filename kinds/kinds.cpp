// kinds: the table of the report kinds.
#include "kinds/kinds.h"

#include <cstdio>

// clang-format off
const Kind kind_rows[] = {
//   name                   title                  selector            pattern
//   logged                                   number   unit     sensor               device_class       sensor_unit
//   threshold      threshold_label  label   warning
    {"temperature",         "Room temperature",    "Temperature",      "Temperature: %f°C\n",
     "Temperature: %.3f°C\n",                 "%.3f",  "°C",    "Room temperature",  "temperature",     "°C",
     "TEMPERATURE", "temperature",   "room", "请注意室内温度%.3f°C超过%d次!\n"},
    {"onboard_temperature", "Onboard temperature", "Onboard",          "Onboard temperature %f°C %f°F\n",
     "Onboard temperature %.02f°C %.02f°F\n", "%.02f", "°C",    "Node temperature",  "temperature",     "°C",
     nullptr,       nullptr,         "node", nullptr},
    {"co",                  "CO concentration",    "CO",               "CO Concentration: %f ppm",
     "CO Concentration: %.2f ppm\n",          "%.2f",  " ppm",  "CO",                "carbon_monoxide", "ppm",
     "CO",          "CO",            "CO",   "请注意室内CO浓度%.3f ppm超过%d次!\n"},
    {"co2",                 "CO2 concentration",   "CO2",              "CO2 Concentration: %f ppm",
     "CO2 Concentration: %.2f ppm\n",         "%.2f",  " ppm",  "CO2",               "carbon_dioxide",  "ppm",
     "CO2",         "CO2",           "CO2",  "请注意室内CO2浓度%.3f ppm超过%d次!\n"},
};
// clang-format on

Kinds report_kinds() { return {kind_rows, kind_count}; }

// The row's format must hold exactly one conversion that takes a double, since it goes to snprintf
// as it stands. With "%.3f", 21.5 becomes "21.500"; the longest finite float needs 45 bytes there:
// a sign, 39 digits, the point, three places and the zero byte.
void kind_number(const Kind &kind, float value, char *out, size_t size) {
    // Widening a float is exact, so fixed_float's test that the value is still a float holds and
    // magnitudes below 1e9 take its short path.
    const double v = double(value);
    // On 0 (NaN, infinity, no room) `out` may hold an unterminated part, which snprintf overwrites
    // from the start.
    if (print_fixed(out, size, kind.number, &v, 1) == 0)
        snprintf(out, size, kind.number, v);
}
