// Fuzz target: arbitrary configuration files, module names and keys.
//
// Input: MODULE \0 KEY \0 FILE-CONTENTS. Without the two zero bytes the
// module is "global" and the key "MAIL", and the whole input is the file.
#include "libconf/libconf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string module = "global", key = "MAIL", file = input;
    size_t a = input.find('\0');
    size_t b = a == std::string::npos ? a : input.find('\0', a + 1);
    if (b != std::string::npos) {
        module = input.substr(0, a);
        key = input.substr(a + 1, b - a - 1);
        file = input.substr(b + 1);
    }
    ConfModule state;
    std::optional<std::string> value = conf_lookup(file.c_str(), module, key, &state);
    if (value && state != ConfModule::found)
        abort();
    // Post-processing never makes a value longer than the file.
    if (value && value->size() > file.size())
        abort();
    return 0;
}
