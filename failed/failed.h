// orvex-failed: tells the cook that a guard's unit has failed.
//
//     orvex-failed UNIT
//
// Principles of operation: systemd runs it (orvex-failed@UNIT.service, the
// guard's OnFailure=) when a guard's unit ends in the failed state, which it
// does only when a person must act: a configuration error, a second guard on
// the same link. It reads MAIL (and FROM) from the configuration of that
// unit, as the guard would, takes what the guard said in its last run from
// the journal, and mails both with pigeon. When the address itself cannot be
// read, nothing can be mailed: that is said on standard error (the journal),
// naming the file and why, and the exit status is 1.
//
// With a module mail in that configuration the mail goes as the guard's
// would, through pigeon's own SMTP (the same settings, the password from
// the credential the guard's unit loads), from a spool of its own
// ($STATE_DIRECTORY/UNIT: the failed guard retries nothing): orvex-failed
// stays until the server has taken it, retrying as pigeon paces it (5 s,
// doubling to 5 minutes), and says each change of why it waits. A module
// mail that is wrong, or whose password cannot be had (which may be why
// the guard failed), is said, and the mail goes through sendmail instead.
//
// Exit status: 0 the mail was handed to pigeon and accepted (with module
// mail: the server took it), 1 otherwise (said why), 64 bad usage.
#ifndef ORVEX_FAILED_H
#define ORVEX_FAILED_H

#include "pigeon/pigeon.h"

#include <string>
#include <vector>

// The configuration file of the guard's unit `unit` under `conf_dir`:
// orvex.service reads orvex.conf, orvex@NAME.service reads NAME.conf. ""
// when `unit` is no guard's.
std::string failed_conf_path(const std::string &unit, const std::string &conf_dir);

// The unit's name as systemd's OnFailure= gives it (%N: "orvex",
// "orvex@ttyUSB0") with its suffix, "orvex.service"; a name with the suffix
// (an OnFailure= of an older package, %n) stays as it is.
std::string failed_unit(const std::string &name);

// The mail's subject and text for `unit`, which ended with systemd's
// `result` (exit-code, start-limit-hit, ...), the guard having said
// `said` (its lines, oldest first; possibly none).
std::string failed_subject(const std::string &unit);
std::string failed_text(const std::string &unit, const std::string &result,
                        const std::vector<std::string> &said);

int failed_main(int argc, const char *const argv[], const std::string &conf_dir);

// deliver.cpp: the mail `mail_argv` (pigeon's, "pigeon -r ...") of failed
// `unit`, when its configuration `conf` has a module mail, through a spool
// of its own, retried until the server takes or refuses it. Each pigeon may
// take `pass_seconds`. Returns 0 when it was taken, 1 otherwise, 2 when
// there is no module mail or it cannot be used (wrong, or its password not
// to be had: said), and the caller tries sendmail.
int failed_send_spooled(const std::string &unit, const std::string &conf,
                        const std::vector<std::string> &mail_argv, int pass_seconds = 60);

#endif
