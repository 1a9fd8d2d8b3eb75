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
#include <sys/mman.h>
#include <unistd.h>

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
    // The reader takes a path: a memory file keeps the disk out of it.
    int fd = memfd_create("orvex.conf", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != ssize_t(file.size()))
        abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::optional<std::string> value = read_conf(path, module, key);
    close(fd);
    // Post-processing never makes a value longer than the file.
    if (value && value->size() > file.size())
        abort();
    return 0;
}
