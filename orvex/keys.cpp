// keys: the keys orvex knows, and what a name that is none of them meant.
#include "orvex/conf.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

const std::vector<std::string> global_keys = {"MAIL",
                                              "TEMPERATURE",
                                              "CO",
                                              "CO2",
                                              "SILENCE",
                                              "FROM",
                                              "DEVICE",
                                              "ALL_CLEAR",
                                              "ALL_CLEAR_READINGS",
                                              "DANGER_MAILS_PER_HOUR",
                                              "NAME"};
const std::vector<std::string> mqtt_keys = {"HOST",     "PORT",     "TOPIC",         "DISCOVERY",
                                            "USERNAME", "PASSWORD", "PASSWORD_FILE", "CAFILE"};

namespace {

// Edit distance with transpositions (a swapped pair is one typo).
size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

bool known_key(const std::vector<std::string> &known, const std::string &key) {
    return std::find(known.begin(), known.end(), key) != known.end();
}

} // namespace

std::string key_upper(std::string name) {
    for (char &c : name)
        c = char(toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string nearest_key(const std::string &key, const std::vector<std::string> &known) {
    std::string best;
    size_t best_distance = 3; // further than two typos is another word
    std::string k = key_upper(key);
    for (const std::string &candidate : known) {
        size_t d = distance(k, candidate);
        if (d < best_distance && d < candidate.size()) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

int check_keys(const std::vector<ConfEntry> &entries, const char *file, const char *module,
               const std::vector<std::string> &known, bool strict) {
    std::vector<std::string> seen;
    for (const ConfEntry &e : entries) {
        if (!e.name.empty() && e.name[0] == '#') // a note, or an entry put aside
            continue;
        std::string key = key_upper(e.name);
        if (!known_key(known, key)) {
            std::string near = nearest_key(key, known);
            fprintf(stderr, "%s: unknown key %s in module %s%s%s\n", file, e.name.c_str(), module,
                    strict ? "" : " is ignored", near.empty() ? "" : (" (" + near + "?)").c_str());
            if (strict)
                return 1;
        } else if (known_key(seen, key)) {
            fprintf(stderr, "%s: %s is given twice in module %s%s\n", file, e.name.c_str(), module,
                    strict ? "" : "; the first one counts");
            if (strict)
                return 1;
        }
        seen.push_back(key);
    }
    return 0;
}
