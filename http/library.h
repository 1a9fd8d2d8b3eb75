// library: libcurl, opened while the guard starts and only when HEARTBEAT or
// PUSH is set. Linked, libcurl would bring two dozen libraries of its own
// (TLS, Kerberos, LDAP, SSH, HTTP/2 ...) into every guard, about 0.7 MiB of
// a monitor that uses no HTTP channel. Private to http/: no other folder
// calls libcurl. <curl/curl.h> still gives the types and constants, and
// each function is typed as its declaration there.
#ifndef ORVEX_HTTP_LIBRARY_H
#define ORVEX_HTTP_LIBRARY_H

#include <curl/curl.h>

#include <string>

// The file as the dynamic loader finds it: the ABI this build compiles
// against (libcurl4's).
extern const char *const curl_library_name;

// The functions the client and the URL checks call. Those taking "..."
// (easy_setopt, easy_getinfo) are called through pointers of their own
// variadic type, so the arguments pass exactly as in a direct call.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_timeout) multi_timeout;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_strerror) url_strerror;
    decltype(&curl_free) free;
};

// libcurl's functions, the library opened by the first call (the check of
// a configured URL, before any thread of the guard exists); nullptr when it
// cannot be opened or lacks a function, with `reason` set to the dynamic
// loader's words (dlerror). The library stays open as long as the process.
const Curl *curl_open(std::string &reason);

#endif
