// Test helper: the argument lists the stand-in pigeon recorded.
#ifndef ORVEX_TESTS_PIGEON_CALLS_H
#define ORVEX_TESTS_PIGEON_CALLS_H

#include <string>
#include <vector>

using Calls = std::vector<std::vector<std::string>>;

// Parses a record file of the stand-in; a missing file holds no calls.
Calls pigeon_calls(const std::string &path);

// The argument list send_mail gives for `text`.
std::vector<std::string> mail_args(const std::string &address, const std::string &text);

#endif
