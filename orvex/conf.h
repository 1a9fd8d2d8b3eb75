// conf: the daemon's configuration, read once and checked whole.
//
// Principles of operation: orvex.conf is opened once (no symbolic link
// followed, never blocking on a FIFO), that descriptor is checked (a
// regular file that its group and others may not write) and its text read;
// every value is then looked up in that text, so nothing can be swapped in
// between the check and the reads. Every key is checked against the keys
// orvex knows: in module "global" an unknown key is said, with the nearest
// known one, and ignored, as the reader always ignored other keys; in
// module "mqtt" an unknown or repeated key stops the start. So does, in
// "mqtt", an entry written after another's ";" on the same line, which the
// reader never reads (in "global" it is said as ignored). Module "mail"
// is checked as "mqtt" is, by the checks pigeon makes before each mail
// (pigeon/pigeon.h), and with USER its password must be there to read (a
// file the service may not read says the credential's two lines). A name that
// begins with "#" is a note and never checked. Module and key names are
// compared without regard to case; of two entries with one name the first
// counts (said, in "global").
//
// Return conventions: 0 on success, 1 after a message on standard error
// that names the file, the key and the value.
//
// Private to the daemon (orvex/).
#ifndef ORVEX_CONF_H
#define ORVEX_CONF_H

#include "libconf/libconf.h"
#include "orvex/orvex.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// How a key's value is read and checked.
enum class KeyType {
    addresses, // one address or a list of them, as pigeon takes them
    number,    // a threshold: a number, kept as its text
    count,     // digits, from min to max
    yes_no,    // yes or no, in any case
    name,      // a kitchen's name: 1 to 64 printable characters
    address,   // one address
    path,      // an absolute path, read by conf_device before the rest
    mqtt,      // read and checked by mqtt_setting (mqtt/mqtt.h)
    mail,      // read and checked by mail_setting and mail_check (pigeon/pigeon.h), as pigeon does
    http,      // read and checked by heartbeat_setting or push_setting (http/http.h)
    factor,    // HUSH_OVERRIDE: a number above 1 (hush_override_value, hush.h)
    summary,   // SUMMARY, SUMMARY_AT: checked together (summary_settings, summary.h)
};

// One key orvex knows: the loader, the unknown-key check and the manual
// page's test read this table. A new key is one row (and its manual entry).
struct ConfKey {
    const char *key;    // in capitals, as the file may write it in any case
    const char *module; // "global", "mqtt" or "mail"
    KeyType type;
    bool required;        // its absence stops the start (HOST: said by mqtt_check)
    long min, max;        // its range (count, and PORT for the manual)
    const char *counted;  // count: what it counts, as its message says
    const char *fallback; // its default as the manual page gives it; null: none
    // What it sets: one of these, or nothing (path, mqtt, http: see the type).
    std::string CONF::*text = nullptr;
    int Options::*count = nullptr;
    bool PolicySettings::*flag = nullptr;
    int PolicySettings::*policy_count = nullptr;
    void (*set)(Options &options, const std::string &value) = nullptr;
    // What stands when the key is absent and its default is no constant.
    void (*absent)(Options &options) = nullptr;
};

// The keys, in the order the loader reads them, module by module (keys.cpp).
extern const ConfKey conf_keys[];
extern const size_t conf_key_count;

// The names of a module's keys, in the table's order.
std::vector<std::string> module_keys(const char *module);

// The configuration as it was read: its text (none when it could not be
// read) and the mode of the file it came from.
struct ConfFile {
    std::optional<std::string> text;
    mode_t mode = 0;
};

// Opens `name` and reads it into `file` as above. Returns 1 after a message
// when the file is refused ("<name>: not a regular file but a FIFO" and the
// like, "<name>: writable by group or others (mode 0664), refused"); 0
// otherwise, with no text after "cannot open config file.: <error>" when it
// cannot be opened or read.
int conf_read(const char *name, ConfFile &file);

// The serial device `file` names (DEVICE in module "global"), into
// `device`; "" when it names none. Returns 1 after a message naming the key
// when the value is no absolute path, 0 otherwise.
int conf_device(const ConfFile &file, const char *name, std::string &device);

// Fills `conf` and `options` from `file`, read from `name` (no text: every
// value is missing). A PASSWORD in a file that group or others may read is
// refused, saying where the password belongs. Returns 0, or 1 after a message.
int conf_load(const ConfFile &file, const char *name, CONF &conf, Options &options);

// What is wrong with `name` as a kitchen's name (NAME, ORVEX_INSTANCE), or "".
std::string kitchen_name_problem(const std::string &name);

// keys.cpp

// The known key nearest to `key` (a typo's likely meaning), without regard
// to case; "" when none is near enough to be meant.
std::string nearest_key(const std::string &key, const std::vector<std::string> &known);

// A key's name in capitals, as the tables hold it.
std::string key_upper(std::string name);

// Checks the names of a module's entries against `known` (a name that
// begins with "#" is a note and passes). Each unknown or repeated name is
// said on standard error, naming `file` and `module`, with the known key it
// probably meant. `strict`: the first one stops the check, returning 1;
// otherwise each is said as ignored (a repeat: the first counts) and 0 is
// returned.
int check_keys(const std::vector<ConfEntry> &entries, const char *file, const char *module,
               const std::vector<std::string> &known, bool strict);

#endif
