// libconf: the configuration file reader and its value post-processing.
#include "libconf.h"
#include "say/say.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// read_module, parse_global_module, set_var_val_lineEnd and
// string_pretreatment are the reader's steps as its contract names them:
// fixed from outside, private all the same.
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char *skip_blanks(const char *p) {
    while (is_blank(*p))
        p++;
    return p;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether `text` begins with the n bytes of `word`, without regard to ASCII
// case. The text ends at its zero byte, so a word that holds one never matches.
bool starts_with_nocase(const char *text, const char *word, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\0' || ascii_lower(text[i]) != ascii_lower(word[i]))
            return false;
    }
    return true;
}

bool equal_nocase(const char *a, size_t alen, const std::string &b) {
    return alen == b.size() && starts_with_nocase(a, b.c_str(), alen);
}

// Reads the whole file; the caller stops at its first zero byte.
std::optional<std::string> read_file(const std::string &filename) {
    FILE *f = fopen(filename.c_str(), "r");
    if (f == nullptr) {
        say_errno("cannot open config file.");
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    // A directory opens fine and only fails on the read: report it the same
    // way, the system error text says what is wrong.
    bool failed = ferror(f) != 0;
    int read_error = errno; // before fclose can change it
    fclose(f);
    if (failed) {
        errno = read_error;
        say_errno("cannot open config file.");
        return std::nullopt;
    }
    return text;
}

// The first "}" at or after `p` on its line (up to its line feed), or null.
const char *brace_on_line(const char *p) {
    for (; *p != '\0' && *p != '\n'; p++)
        if (*p == '}')
            return p;
    return nullptr;
}

// The closing pair of a quoted value whose opening quote is at `quote`, as
// far as a module may hold one: never past a line that begins (after
// blanks) with "}", which always ends the module. Null when there is none.
const char *closing_pair_in_module(const char *quote) {
    for (const char *p = quote + 1; *p != '\0'; p++) {
        if (*p == '"' && p[1] == ';')
            return p;
        if (*p == '\n') {
            const char *q = p + 1;
            while (*q == ' ' || *q == '\t' || *q == '\r')
                q++;
            if (*q == '}')
                return nullptr;
        }
    }
    return nullptr;
}

// Where the module whose content starts at `start` ends: at the first "}"
// that does not stand inside a quoted value (a value that begins with a
// double quote directly after the line's first "=" and its blanks, up to
// its closing `";`). A file without a "}" in a quoted value therefore ends
// its module at the first "}", as it always did; a password that holds one
// no longer cuts the module short. Null when the module has no end.
const char *module_end(const char *start) {
    const char *p = start;
    for (;;) {
        const char *line_end = strchr(p, '\n');
        const char *brace = brace_on_line(p);
        const char *eq = static_cast<const char *>(
            memchr(p, '=', line_end != nullptr ? size_t(line_end - p) : strlen(p)));
        if (brace != nullptr && (eq == nullptr || brace < eq))
            return brace;
        if (eq != nullptr) {
            const char *v = eq + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            const char *pair = *v == '"' ? closing_pair_in_module(v) : nullptr;
            if (pair == nullptr && brace != nullptr)
                return brace;
            if (pair != nullptr) {
                // Past the value; the rest of its line is no entry but may end the module.
                const char *after = brace_on_line(pair + 2);
                if (after != nullptr)
                    return after;
                line_end = strchr(pair + 2, '\n');
            }
        }
        if (line_end == nullptr)
            return nullptr;
        p = line_end + 1;
    }
}

// Finds `module` in `text` and returns a copy of its content, the bytes
// between its "{" and the "}" that ends it (module_end); `state` says why not.
std::optional<std::string> read_module(const char *text, const std::string &module,
                                       ConfModule &state) {
    state = ConfModule::missing;
    const char *p = text;
    for (;;) {
        p = skip_blanks(p);
        if (starts_with_nocase(p, module.c_str(), module.size())) {
            p = skip_blanks(p + module.size());
            if (*p == '{') {
                const char *start = p + 1;
                const char *end = module_end(start);
                if (end == nullptr) {
                    state = ConfModule::unterminated;
                    break;
                }
                state = ConfModule::found;
                return std::string(start, end);
            }
        }
        // The failed attempt may have run over blanks onto a later line; the
        // search goes on after the line it stopped on. This is what makes a
        // lone module name directly above the real module hide it.
        p = strchr(p, '\n');
        if (p == nullptr)
            break;
    }
    return std::nullopt;
}

// Removes each line feed together with the blanks that follow it, then
// replaces the escape sequences, in table order.
void string_pretreatment(std::string &str) {
    std::string joined;
    joined.reserve(str.size());
    for (size_t i = 0; i < str.size(); i++) {
        if (str[i] == '\n') {
            while (i + 1 < str.size() && is_blank(str[i + 1]))
                i++;
            continue;
        }
        joined.push_back(str[i]);
    }
    str.swap(joined);

    static const char ori_strs[] = {'r', 'n', 'b', 'v', 'f', 't', 'a', '0'};
    static const char to_chrs[] = {'\r', '\n', '\b', '\v', '\f', '\t', '\a', '\0'};
    for (size_t row = 0; row < sizeof ori_strs; row++) {
        size_t i = 0;
        while (i + 1 < str.size()) {
            if (str[i] != '\\' || str[i + 1] != ori_strs[row]) {
                i++;
                continue;
            }
            if (i > 0 && str[i - 1] == '\\') {
                // "\\t" is the literal backslash and t: drop the first
                // backslash and step over the pair so no row converts it.
                str.erase(i - 1, 1);
                i += 1;
                continue;
            }
            if (to_chrs[row] == '\0') {
                str.resize(i);
                break;
            }
            str.replace(i, 2, 1, to_chrs[row]);
            i += 1;
        }
    }
}

// The entry scan asks again and again for the next ";" and the next closing
// pair. Its position only moves forward, so a found position stays the answer
// until the scan passes it; remembering it keeps the scan of a large module
// linear instead of quadratic.
struct ForwardSearch {
    const char *from = nullptr;  // where the last search started
    const char *found = nullptr; // its result: the first match at or after `from`, or null
};

const char *next_from(ForwardSearch &s, const char *p, const char *(*search)(const char *)) {
    if (s.from == nullptr || p < s.from || (s.found != nullptr && s.found < p)) {
        s.from = p;
        s.found = search(p);
    }
    return s.found;
}

const char *find_semicolon(const char *p) { return strchr(p, ';'); }
const char *find_closing_pair(const char *p) { return strstr(p, "\";"); }

struct Entry {
    const char *name, *name_end;   // the name, trailing spaces and TABs removed
    const char *value, *value_end; // the raw value
    const char *mark;              // where the scan goes on: the end mark, or the line end
    const char *rest = nullptr;    // after the value's ";" (null: the value ran to the end)
};

enum Scan { SCAN_ENTRY, SCAN_NEXT_LINE, SCAN_END };

// Delimits the entry on the line that starts at q, inside content that ends
// at `end`. SCAN_NEXT_LINE: the line holds no entry, go on after e.mark.
Scan set_var_val_lineEnd(const char *q, const char *end, ForwardSearch &semis, ForwardSearch &pairs,
                         Entry &e) {
    const char *line_end = strchr(q, '\n');
    const char *eq = static_cast<const char *>(
        memchr(q, '=', size_t((line_end != nullptr ? line_end : end) - q)));
    if (eq == nullptr) {
        e.mark = line_end;
        return line_end != nullptr ? SCAN_NEXT_LINE : SCAN_END;
    }
    e.name = q;
    e.name_end = eq;
    while (e.name_end > e.name && (e.name_end[-1] == ' ' || e.name_end[-1] == '\t'))
        e.name_end--;

    const char *v = eq + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    if (*v == '\0')
        return SCAN_END;
    const char *pair = *v == '"' ? next_from(pairs, v + 1, find_closing_pair) : nullptr;
    if (pair != nullptr) {
        e.value = v + 1;
        e.value_end = pair;
        e.mark = pair;
        e.rest = pair + 2;
        return SCAN_ENTRY;
    }
    // No closing pair: a plain value, from after the quote if there is one.
    e.value = *v == '"' ? v + 1 : v;
    const char *semi = next_from(semis, v, find_semicolon);
    if (semi != nullptr && line_end != nullptr && semi > line_end) {
        e.mark = line_end;
        return SCAN_NEXT_LINE;
    }
    e.value_end = semi != nullptr ? semi : end;
    e.mark = e.value_end;
    e.rest = semi != nullptr ? semi + 1 : nullptr;
    return SCAN_ENTRY;
}

// Calls `visit` with each entry of the module's content in the order the
// scan meets them, until it returns true.
template <typename Visit> void scan_entries(const std::string &content, Visit visit) {
    const char *q = content.c_str();
    const char *end = q + strlen(q);
    ForwardSearch semis, pairs;
    for (;;) {
        q = skip_blanks(q);
        if (*q == '\0')
            return;
        Entry e;
        Scan scan = set_var_val_lineEnd(q, end, semis, pairs, e);
        if (scan == SCAN_END)
            return;
        if (scan == SCAN_NEXT_LINE) {
            q = e.mark + 1;
            continue;
        }
        if (visit(e))
            return;
        const char *line_feed = strchr(e.mark, '\n');
        if (line_feed == nullptr)
            return;
        q = line_feed + 1;
    }
}

std::optional<std::string> parse_global_module(const std::string &content, const std::string &key) {
    std::optional<std::string> found;
    scan_entries(content, [&](const Entry &e) {
        // Only a matching value is post-processed: the rewrite works on a copy,
        // so skipping it for the values that are thrown away changes nothing.
        if (!equal_nocase(e.name, size_t(e.name_end - e.name), key))
            return false;
        found = std::string(e.value, e.value_end);
        string_pretreatment(*found);
        return true;
    });
    return found;
}

} // namespace

std::optional<std::string> conf_lookup(const char *text, const std::string &module,
                                       const std::string &key, ConfModule *state) {
    ConfModule found;
    std::optional<std::string> content = read_module(text, module, found);
    if (state != nullptr)
        *state = found;
    if (!content)
        return std::nullopt;
    return parse_global_module(*content, key);
}

std::vector<ConfEntry> conf_entries(const char *text, const std::string &module,
                                    ConfModule *state) {
    ConfModule found;
    std::optional<std::string> content = read_module(text, module, found);
    if (state != nullptr)
        *state = found;
    std::vector<ConfEntry> entries;
    if (!content)
        return entries;
    scan_entries(*content, [&](const Entry &e) {
        std::string value(e.value, e.value_end);
        string_pretreatment(value);
        std::string after;
        if (e.rest != nullptr) {
            const char *from = e.rest, *to = strchr(from, '\n');
            if (to == nullptr)
                to = from + strlen(from);
            while (from < to && is_blank(*from))
                from++;
            while (to > from && is_blank(to[-1]))
                to--;
            after.assign(from, to);
        }
        entries.push_back({std::string(e.name, e.name_end), value, after});
        return false;
    });
    return entries;
}

void conf_report_module(ConfModule state, const std::string &module, const std::string &filename) {
    // No system call failed here: say what is wrong with the file instead.
    if (state == ConfModule::missing)
        say_error("read module error: no module \"%s\" in %s", module.c_str(), filename.c_str());
    else if (state == ConfModule::unterminated)
        say_error("read module error: unterminated module \"%s\"", module.c_str());
}

std::optional<std::string> read_conf(const std::string &filename, const std::string &module,
                                     const std::string &key) {
    std::optional<std::string> text = read_file(filename);
    if (!text)
        return std::nullopt;
    ConfModule state;
    std::optional<std::string> value = conf_lookup(text->c_str(), module, key, &state);
    conf_report_module(state, module, filename);
    return value;
}
