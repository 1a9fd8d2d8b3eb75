// libconf: looks up one value in a file of named blocks ("modules").
//
// File format, as the reader accepts it:
//
//     global {
//         TEMPERATURE = 40;
//         MAIL = "someone@example.org";
//     }
//
// - A module opens where a line starts (after blanks) with its name, compared
//   without regard to ASCII case, followed by blanks and "{". It runs to the
//   first "}" that does not stand inside a quoted value (a "}" that begins a
//   line always ends it); everything outside the module being looked up is
//   ignored, and the first module of that name wins.
// - An entry is one line "name = value;". The name loses trailing blanks and
//   is compared without regard to ASCII case. A value that starts with a
//   double quote runs to the next `";` pair, so it may span lines and hold
//   ";" and "=". The last entry of a module may do without its ";".
// - A zero byte in the file ends the text.
//
// Values are post-processed before they are returned: a line feed and the
// blanks after it are removed (so a quoted value written over several lines
// comes back as one line), then the escapes \r \n \b \v \f \t \a \0 become
// their control characters; \0 ends the value, and a backslash in front of
// an escape ("\\t") makes it the literal two characters backslash and t.
//
// The reader keeps no state: every call opens and reads the file afresh.
#ifndef ORVEX_LIBCONF_H
#define ORVEX_LIBCONF_H

#include <optional>
#include <string>
#include <vector>

// What became of the module a lookup looked for.
enum class ConfModule { found, missing, unterminated };

// Returns the post-processed value of `key` in `module` of the configuration
// text `text` (it ends at its first zero byte), or no value when the module
// is not found, has no "}" or holds no entry with that name. `state`, when
// given, says which of the three the module was. Reports nothing.
std::optional<std::string> conf_lookup(const char *text, const std::string &module,
                                       const std::string &key, ConfModule *state = nullptr);

// One entry of a module: its name as written (trailing blanks removed), its
// post-processed value, and what stands after its ";" on the same line,
// blanks removed at both ends (raw, "" when nothing does). One entry per
// line: a lookup never reads `after`, so a second entry there is lost,
// which only the caller can say.
struct ConfEntry {
    std::string name, value;
    std::string after;
};

// Every entry of `module` in `text`, in the order a lookup meets them (the
// first of a name is the one conf_lookup returns). `state` as above.
std::vector<ConfEntry> conf_entries(const char *text, const std::string &module,
                                    ConfModule *state = nullptr);

// Says on standard error what is wrong with a module that is not found, as
// read_conf does (nothing for ConfModule::found).
void conf_report_module(ConfModule state, const std::string &module, const std::string &filename);

// Reads `filename` afresh and looks `key` up in it as conf_lookup does.
// These failures are reported on standard error:
//   "cannot open config file.: <system error>"   the file cannot be opened or read
//   "read module error: no module "M" in F"      no module M in the file F
//   "read module error: unterminated module "M"" its "}" is missing
// A missing key is not reported.
std::optional<std::string> read_conf(const std::string &filename, const std::string &module,
                                     const std::string &key);

// The first line of `path` (a CR before its line feed removed) into `line`,
// when `path` is a regular file that only its owner may read: the secrets
// that settings name (MQTT's PASSWORD_FILE, PUSH_TOKEN_FILE, credentials,
// orvex-web's password file).
// `what` names it in the reasons before the path ("" for the path alone).
// Returns what is wrong, or ""; an empty first line is the caller's to judge.
// With `credential` (the systemd credential that may carry the same secret,
// "push-token"), a file the process may not read (a file of root's, 0600,
// under the unit's DynamicUser) adds the way that works: that credential's
// drop-in (conf_credential_way).
std::string conf_read_secret(const std::string &what, const std::string &path, std::string &line,
                             const char *credential = nullptr);

// How to give the secret in `path` to the guard's unit as the credential
// `credential`: "the drop-in /etc/systemd/system/orvex.service.d/credentials.conf
// with [Service] and LoadCredential=NAME:PATH" (orvex@INSTANCE.service.d for
// the instance that ORVEX_INSTANCE names), then daemon-reload and a restart.
std::string conf_credential_way(const std::string &credential, const std::string &path);

#endif
