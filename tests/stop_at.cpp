// A test's stop inside pigeon: with PIGEON_STOP_AT="CALL:SUFFIX" (CALL
// renameat or unlinkat), the process stops itself (SIGSTOP) just before that
// call on a path ending in SUFFIX, so that a test can kill it at exactly
// that step of a delivery. Loaded with LD_PRELOAD; nothing else changes.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void stop_if(const char *call, const char *path) {
    const char *at = getenv("PIGEON_STOP_AT");
    if (at == nullptr || path == nullptr)
        return;
    std::string want = at;
    size_t colon = want.find(':');
    if (colon == std::string::npos || want.compare(0, colon, call) != 0)
        return;
    std::string suffix = want.substr(colon + 1), p = path;
    if (p.size() >= suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
        raise(SIGSTOP);
}

} // namespace

extern "C" int renameat(int olddir, const char *old, int newdir, const char *name) {
    static auto real = reinterpret_cast<int (*)(int, const char *, int, const char *)>(
        dlsym(RTLD_NEXT, "renameat"));
    stop_if("renameat", old);
    return real(olddir, old, newdir, name);
}

extern "C" int unlinkat(int dir, const char *path, int flags) {
    static auto real =
        reinterpret_cast<int (*)(int, const char *, int)>(dlsym(RTLD_NEXT, "unlinkat"));
    stop_if("unlinkat", path);
    return real(dir, path, flags);
}
