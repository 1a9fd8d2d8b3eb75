// library: libmosquitto, loaded when MQTT is configured and only then, so
// that a guard without MQTT maps neither it nor OpenSSL. Inside mqtt/ only:
// no other folder calls libmosquitto.
//
// <mosquitto.h> still gives the types and constants; its functions are
// called through the record below, each typed as the header declares it, so
// that a change of a declaration fails the build here and not at run time.
#ifndef ORVEX_MQTT_LIBRARY_H
#define ORVEX_MQTT_LIBRARY_H

#include <mosquitto.h>

#include <string>

// The library's file name, as the loader finds it (its soname).
extern const char *const mosquitto_file;

struct Mosquitto {
    decltype(&::mosquitto_lib_init) lib_init;
    decltype(&::mosquitto_new) new_client;
    decltype(&::mosquitto_threaded_set) threaded_set;
    decltype(&::mosquitto_will_set) will_set;
    decltype(&::mosquitto_username_pw_set) username_pw_set;
    decltype(&::mosquitto_tls_set) tls_set;
    decltype(&::mosquitto_int_option) int_option;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&::mosquitto_message_callback_set) message_callback_set;
    decltype(&::mosquitto_publish_callback_set) publish_callback_set;
    decltype(&::mosquitto_log_callback_set) log_callback_set;
    decltype(&::mosquitto_connect) connect;
    decltype(&::mosquitto_loop) loop;
    decltype(&::mosquitto_publish) publish;
    decltype(&::mosquitto_subscribe) subscribe;
    decltype(&::mosquitto_strerror) strerror;
    decltype(&::mosquitto_connack_string) connack_string;
};

// Opens the library `file` and fills `lib` with its functions. Returns ""
// when every one is there, else what went wrong in the loader's words
// (dlerror(): the file that cannot be opened, or the function it lacks);
// nothing is kept open then.
std::string mosquitto_open(const char *file, Mosquitto &lib);

// The process's libmosquitto: set by mqtt_load, null before and without MQTT.
extern const Mosquitto *libmosquitto;

#endif
