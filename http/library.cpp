// library: libcurl opened with dlopen, its functions looked up once.
#include "http/library.h"

#include <dlfcn.h>

const char *const curl_library_name = "libcurl.so.4";

namespace {

struct Opened {
    Curl curl = {};
    bool ok = false;
    std::string reason;
};

template <typename F> bool find(void *library, const char *name, F &f, std::string &reason) {
    void *p = dlsym(library, name);
    if (p == nullptr) {
        const char *why = dlerror();
        reason = why != nullptr ? why : std::string(name) + ": not found";
        return false;
    }
    f = reinterpret_cast<F>(p);
    return true;
}

Opened open_library() {
    Opened o;
    // RTLD_NOW: what libcurl needs and lacks is found here, at start-up,
    // never in the middle of a transfer (Debian builds it and its libraries
    // to bind at once anyway: measured, RTLD_LAZY saves nothing). Our
    // own functions are looked up below. RTLD_LOCAL: nothing else resolves
    // against it.
    void *library = dlopen(curl_library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        o.reason = why != nullptr ? why : "not found";
        return o;
    }
    Curl &c = o.curl;
    std::string &r = o.reason;
    // The symbol's name from the field's, and the type it is taken as from
    // the declaration of that name: a field of another type does not build.
#define FIND(name) find<decltype(&curl_##name)>(library, "curl_" #name, c.name, r)
    o.ok = FIND(global_init) && FIND(easy_strerror) && FIND(easy_init) && FIND(easy_setopt) &&
           FIND(easy_getinfo) && FIND(easy_cleanup) && FIND(slist_append) && FIND(slist_free_all) &&
           FIND(multi_init) && FIND(multi_add_handle) && FIND(multi_remove_handle) &&
           FIND(multi_perform) && FIND(multi_info_read) && FIND(multi_timeout) &&
           FIND(multi_poll) && FIND(multi_cleanup) && FIND(url) && FIND(url_set) && FIND(url_get) &&
           FIND(url_cleanup) && FIND(url_strerror) && FIND(free);
#undef FIND
    return o;
}

} // namespace

const Curl *curl_open(std::string &reason) {
    // Opened once, by whichever thread comes first (C++ makes that safe);
    // every later call sees the same outcome.
    static const Opened opened = open_library();
    if (!opened.ok) {
        reason = opened.reason;
        return nullptr;
    }
    return &opened.curl;
}
