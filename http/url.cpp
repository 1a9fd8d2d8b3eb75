// url: the URLs of the HTTP channels, checked at start-up and named in messages.
#include "http/http.h"

#include <curl/curl.h>

namespace {

// A URL taken apart by libcurl's own parser, the one that will use it.
struct Parsed {
    CURLUcode rc = CURLUE_MALFORMED_INPUT;
    std::string scheme, host, port;
};

std::string part(CURLU *u, CURLUPart which) {
    char *text = nullptr;
    std::string value;
    if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr)
        value = text;
    curl_free(text);
    return value;
}

Parsed parse(const std::string &url) {
    Parsed p;
    CURLU *u = curl_url();
    if (u == nullptr)
        return p;
    p.rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (p.rc == CURLUE_OK) {
        p.scheme = part(u, CURLUPART_SCHEME);
        p.host = part(u, CURLUPART_HOST);
        p.port = part(u, CURLUPART_PORT);
    }
    curl_url_cleanup(u);
    return p;
}

} // namespace

std::string http_url_problem(const std::string &key, const std::string &value) {
    // The value is never repeated: a ping URL's path or a topic is the secret.
    if (value.empty())
        return key + " must not be empty";
    if (value.find("://") == std::string::npos)
        return key + " must be a URL starting with http:// or https://";
    for (unsigned char c : value)
        if (c <= ' ' || c >= 0x7f)
            return key + " must be a URL without spaces, control characters or non-ASCII "
                         "characters (percent-encode them)";
    Parsed p = parse(value);
    // libcurl takes "https:///x" as the host x; a user meant a host there.
    size_t after = value.find("://") + 3;
    if (after >= value.size() || value[after] == '/' || value[after] == '?' ||
        value[after] == '#' || p.rc == CURLUE_NO_HOST || (p.rc == CURLUE_OK && p.host.empty()))
        return key + " must name a host, as in https://HOST/PATH";
    if (p.rc != CURLUE_OK)
        return key + " is not a URL: " + curl_url_strerror(p.rc);
    if (p.scheme != "http" && p.scheme != "https")
        return key + " must be an http:// or https:// URL, got a " + p.scheme + ":// one";
    return "";
}

std::string http_url_host(const std::string &url) {
    Parsed p = parse(url);
    if (p.rc != CURLUE_OK || p.host.empty())
        return "";
    return p.port.empty() ? p.host : p.host + ":" + p.port;
}
