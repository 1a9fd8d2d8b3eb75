// Test helper: reads the stand-in pigeon's records.
#include "pigeon_calls.h"

#include "tempdir.h"

#include <cstdlib>

// Parses a record of argument lists, one count line followed by that many items of the form
// length:bytes, so an argument may itself hold colons and line ends; mail_args builds the list to
// compare with.
Calls pigeon_calls(const std::string &path) {
    std::string s = read_file(path);
    Calls calls;
    size_t p = 0;
    while (p < s.size()) {
        size_t nl = s.find('\n', p);
        if (nl == std::string::npos)
            break;
        int argc = atoi(s.substr(p, nl - p).c_str());
        p = nl + 1;
        std::vector<std::string> args;
        for (int i = 0; i < argc; i++) {
            size_t colon = s.find(':', p);
            size_t len = size_t(atol(s.substr(p, colon - p).c_str()));
            args.push_back(s.substr(colon + 1, len));
            // Steps over the colon, the bytes and one separator byte.
            p = colon + 1 + len + 1;
        }
        calls.push_back(args);
    }
    return calls;
}

std::vector<std::string> mail_args(const std::string &address, const std::string &text) {
    return {"-r", address, "-s", "厨房危险(火灾)报警!!!", "-t", text};
}
