// keys: the keys orvex knows, and what a name that is none of them meant.
#include "orvex/conf.h"

#include "orvex/hush.h"
#include "say/say.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// FROM: the sender of the mails, for pigeon (PIGEON_FROM). Providers refuse
// a From that is not the account's address.
void set_from(Options &, const std::string &value) { setenv("PIGEON_FROM", value.c_str(), 1); }

// NAME: which kitchen, when a board guards several.
void set_kitchen(Options &options, const std::string &value) { options.kitchen = value; }

// An instance of the template unit is named after its device unless NAME
// says otherwise.
void instance_kitchen(Options &options) {
    // The null test comes first, so an unset ORVEX_INSTANCE never reaches the name check. A name
    // is taken only when kitchen_name_problem() returns an empty text; otherwise options.kitchen
    // keeps what it had and nothing is said here.
    const char *instance = getenv("ORVEX_INSTANCE");
    if (instance != nullptr && kitchen_name_problem(instance).empty())
        options.kitchen = instance;
}

// HUSH_OVERRIDE, its value checked by the loader before.
void set_override(Options &options, const std::string &value) {
    // hush_override_value() needs somewhere to put its error text. Both that text and the return
    // code are dropped, which holds only as long as the loader has refused a bad value before this
    // runs.
    std::string ignored;
    hush_override_value(value, options.hush_override, ignored);
}

// SUMMARY and SUMMARY_AT as written: the loader checks them together.
void set_summary(Options &options, const std::string &value) { options.summary_period = value; }
void set_summary_at(Options &options, const std::string &value) { options.summary_at = value; }

} // namespace

// clang-format off
const ConfKey conf_keys[] = {
//   key                      module    type                required  min max    counted     fallback
//   what it sets
    {"MAIL",                  "global", KeyType::addresses, true,     0,  0,     nullptr,    nullptr,
     &CONF::mail},
    {"TEMPERATURE",           "global", KeyType::number,    true,     0,  0,     nullptr,    nullptr,
     &CONF::temperature},
    {"CO",                    "global", KeyType::number,    true,     0,  0,     nullptr,    nullptr,
     &CONF::co},
    {"CO2",                   "global", KeyType::number,    true,     0,  0,     nullptr,    nullptr,
     &CONF::co2},
    {"SILENCE",               "global", KeyType::count,     false,    0,  86400, "seconds",  "60",
     nullptr, &Options::silence_seconds},
    {"FROM",                  "global", KeyType::address,   false,    0,  0,     nullptr,    nullptr,
     nullptr, nullptr, nullptr, nullptr, set_from},
    {"DEVICE",                "global", KeyType::path,      false,    0,  0,     nullptr,    nullptr},
    {"ALL_CLEAR",             "global", KeyType::yes_no,    false,    0,  0,     nullptr,    "no",
     nullptr, nullptr, &PolicySettings::all_clear},
    {"ALL_CLEAR_READINGS",    "global", KeyType::count,     false,    1,  1000,  "readings", "10",
     nullptr, nullptr, nullptr, &PolicySettings::all_clear_readings},
    {"DANGER_MAILS_PER_HOUR", "global", KeyType::count,     false,    1,  3600,  "mails",    "no limit",
     nullptr, nullptr, nullptr, &PolicySettings::danger_mails_per_hour},
    {"NAME",                  "global", KeyType::name,      false,    0,  0,     nullptr,    nullptr,
     nullptr, nullptr, nullptr, nullptr, set_kitchen, instance_kitchen},
    {"HEARTBEAT",             "global", KeyType::http,      false,    0,  0,     nullptr,    nullptr},
    {"HEARTBEAT_FILE",        "global", KeyType::http,      false,    0,  0,     nullptr,    nullptr},
    {"HEARTBEAT_SECONDS",     "global", KeyType::http,      false,    5,  86400, "seconds",  "60"},
    {"PUSH",                  "global", KeyType::http,      false,    0,  0,     nullptr,    nullptr},
    {"PUSH_FILE",             "global", KeyType::http,      false,    0,  0,     nullptr,    nullptr},
    {"PUSH_TOKEN_FILE",       "global", KeyType::http,      false,    0,  0,     nullptr,    nullptr},
    {"HUSH_MAX_MINUTES",      "global", KeyType::count,     false,    1,  60,    "minutes",  "10",
     nullptr, &Options::hush_max_minutes},
    {"HUSH_OVERRIDE",         "global", KeyType::factor,    false,    0,  0,     nullptr,    "2",
     nullptr, nullptr, nullptr, nullptr, set_override},
    {"SUMMARY",               "global", KeyType::summary,   false,    0,  0,     nullptr,    nullptr,
     nullptr, nullptr, nullptr, nullptr, set_summary},
    {"SUMMARY_AT",            "global", KeyType::summary,   false,    0,  0,     nullptr,    "08:00",
     nullptr, nullptr, nullptr, nullptr, set_summary_at},
    {"HOST",                  "mqtt",   KeyType::mqtt,      true,     0,  0,     nullptr,    nullptr},
    {"PORT",                  "mqtt",   KeyType::mqtt,      false,    1,  65535, nullptr,    "1883"},
    {"TOPIC",                 "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    "orvex"},
    {"DISCOVERY",             "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    "homeassistant"},
    {"USERNAME",              "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    nullptr},
    {"PASSWORD",              "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    nullptr},
    {"PASSWORD_FILE",         "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    nullptr},
    {"CAFILE",                "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    nullptr},
    {"HUSH_BUTTON",           "mqtt",   KeyType::mqtt,      false,    0,  0,     nullptr,    "no"},
    {"SERVER",                "mail",   KeyType::mail,      true,     1,  65535, nullptr,    nullptr},
    {"SECURITY",              "mail",   KeyType::mail,      false,    0,  0,     nullptr,    "starttls"},
    {"USER",                  "mail",   KeyType::mail,      false,    0,  0,     nullptr,    nullptr},
    {"PASSWORD_FILE",         "mail",   KeyType::mail,      false,    0,  0,     nullptr,    nullptr},
    {"CA_FILE",               "mail",   KeyType::mail,      false,    0,  0,     nullptr,    nullptr},
};
// clang-format on
const size_t conf_key_count = sizeof conf_keys / sizeof *conf_keys;

// Gives the keys of one module in table order, an order nearest_key() uses to settle ties. The
// module must be compared because a key name can stand in two of them: PASSWORD_FILE is in both
// mqtt and mail. A module the table does not have gives an empty list, with which check_keys()
// finds every name unknown.
std::vector<std::string> module_keys(const char *module) {
    std::vector<std::string> keys;
    for (const ConfKey &k : conf_keys)
        if (strcmp(k.module, module) == 0)
            keys.push_back(k.key);
    return keys;
}

namespace {

// Edit distance with transpositions (a swapped pair is one typo).
size_t distance(const std::string &a, const std::string &b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
    // extra row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Down to an empty prefix of b, i characters take i deletions; the row below is the same with
    // j insertions.
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // In order: drop a character of a, insert one of b, or match or replace one for
            // `cost`. All three cells are filled already, as rows and columns are walked upwards.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swapped pair costs one edit on top of what came before both characters. "OC"
            // against "CO" gets 2 from the step above, then d[0][0] + 1 = 1 here. The tests on i
            // and j keep the indexes two back within range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The comparison is exact, case included, so callers pass a name already through key_upper().
bool known_key(const std::vector<std::string> &known, const std::string &key) {
    return std::find(known.begin(), known.end(), key) != known.end();
}

} // namespace

std::string key_upper(std::string name) {
    // toupper() is defined only for EOF and values an unsigned char can hold; without the cast, a
    // byte above 0x7f could arrive as a negative number.
    for (char &c : name)
        c = char(toupper(static_cast<unsigned char>(c)));
    return name;
}

// Returns the known key with the fewest edits from `key`, or "" when none is near enough to
// suggest.
std::string nearest_key(const std::string &key, const std::vector<std::string> &known) {
    std::string best;
    size_t best_distance = 3; // further than two typos is another word
    std::string k = key_upper(key);
    for (const std::string &candidate : known) {
        size_t d = distance(k, candidate);
        // The first test is strict, so on a tie the earlier key stays: for CO3, both CO and CO2
        // are one edit away, and CO comes first in the global keys. The second refuses a match
        // that shares nothing: XY is two edits from CO, as many as CO has letters, and would
        // otherwise be suggested.
        if (d < best_distance && d < candidate.size()) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

// Checks the names of one module's entries, not their values. With `strict` the first problem is
// an error and returns 1; without it each problem is a warning, the loop goes on and the result is
// 0.
int check_keys(const std::vector<ConfEntry> &entries, const char *file, const char *module,
               const std::vector<std::string> &known, bool strict) {
    std::vector<std::string> seen;
    for (const ConfEntry &e : entries) {
        // Skipped before `seen` is touched, so "#CO" beside "CO" is not a duplicate.
        if (!e.name.empty() && e.name[0] == '#') // a note, or an entry put aside
            continue;
        // Names are compared in upper case, so "co" after "CO" is a repeat, while the messages
        // show the name as it was written.
        std::string key = key_upper(e.name);
        if (!known_key(known, key)) {
            std::string near = nearest_key(key, known);
            // The suggestion is built in a temporary string that lives until the whole say() call
            // ends, so its c_str() stays valid for the call.
            say(strict ? SAY_ERROR : SAY_WARNING, "%s: unknown key %s in module %s%s%s", file,
                e.name.c_str(), module, strict ? "" : " is ignored",
                near.empty() ? "" : (" (" + near + "?)").c_str());
            if (strict)
                return 1;
        } else if (known_key(seen, key)) {
            say(strict ? SAY_ERROR : SAY_WARNING, "%s: %s is given twice in module %s%s", file,
                e.name.c_str(), module, strict ? "" : "; the first one counts");
            if (strict)
                return 1;
        }
        // Unknown names land here too, without effect: the unknown test comes first, so a repeated
        // unknown name is reported as unknown each time.
        seen.push_back(key);
    }
    return 0;
}
