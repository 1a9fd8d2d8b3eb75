// library: libmosquitto opened with dlopen() and its functions looked up.
#include "mqtt/library.h"
#include "mqtt/mqtt.h"
#include "say/say.h"

#include <dlfcn.h>

const char *const mosquitto_file = "libmosquitto.so.1";

const Mosquitto *libmosquitto = nullptr;

namespace {

// Looks up `name` in `handle` as the type of `f`; false when it is not there.
template <typename F> bool find(void *handle, const char *name, F &f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

} // namespace

std::string mosquitto_open(const char *file, Mosquitto &lib) {
    // Lazily bound, as a library linked in is: binding all of libmosquitto
    // at once reads OpenSSL's symbol tables for functions a guard without
    // TLS never calls (0.2 MiB more RSS). The functions we call are all
    // looked up below, so one missing is still a failed start, never a
    // guard that stops the first time it calls it.
    void *handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        return why != nullptr ? why : "cannot be opened";
    }
    bool all = find(handle, "mosquitto_lib_init", lib.lib_init) &&
               find(handle, "mosquitto_new", lib.new_client) &&
               find(handle, "mosquitto_threaded_set", lib.threaded_set) &&
               find(handle, "mosquitto_will_set", lib.will_set) &&
               find(handle, "mosquitto_username_pw_set", lib.username_pw_set) &&
               find(handle, "mosquitto_tls_set", lib.tls_set) &&
               find(handle, "mosquitto_int_option", lib.int_option) &&
               find(handle, "mosquitto_connect_callback_set", lib.connect_callback_set) &&
               find(handle, "mosquitto_disconnect_callback_set", lib.disconnect_callback_set) &&
               find(handle, "mosquitto_message_callback_set", lib.message_callback_set) &&
               find(handle, "mosquitto_publish_callback_set", lib.publish_callback_set) &&
               find(handle, "mosquitto_log_callback_set", lib.log_callback_set) &&
               find(handle, "mosquitto_connect", lib.connect) &&
               find(handle, "mosquitto_loop", lib.loop) &&
               find(handle, "mosquitto_publish", lib.publish) &&
               find(handle, "mosquitto_subscribe", lib.subscribe) &&
               find(handle, "mosquitto_strerror", lib.strerror) &&
               find(handle, "mosquitto_connack_string", lib.connack_string);
    if (all)
        return ""; // open for the rest of the process
    const char *why = dlerror();
    std::string said = why != nullptr ? why : "a function is missing";
    dlclose(handle);
    return said;
}

bool mqtt_load() {
    if (libmosquitto != nullptr)
        return true;
    static Mosquitto lib;
    std::string why = mosquitto_open(mosquitto_file, lib);
    if (!why.empty()) {
        say_error("orvex.conf: mqtt: HOST needs %s, which does not load: %s", mosquitto_file,
                  why.c_str());
        return false;
    }
    libmosquitto = &lib;
    return true;
}
