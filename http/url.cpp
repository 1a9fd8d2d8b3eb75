// url: the URLs of the HTTP channels, checked at start-up and named in messages.
#include "http/http.h"
#include "http/library.h"

#include <algorithm>
#include <cctype>

namespace {

// A URL taken apart by libcurl's own parser, the one that will use it.
struct Parsed {
    CURLUcode rc = CURLUE_MALFORMED_INPUT;
    std::string scheme, host, port;
    bool login = false; // a user, a password or an auth parameter
};

std::string part(const Curl &curl, CURLU *u, CURLUPart which) {
    char *text = nullptr;
    std::string value;
    if (curl.url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr)
        value = text;
    curl.free(text);
    return value;
}

// Whether `query` (without its "?") has a parameter named auth, its name
// percent-decoded as a server reads it: ntfy takes ?auth=... for a login.
bool auth_parameter(const std::string &query) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find_first_of("&;", start);
        end = end == std::string::npos ? query.size() : end;
        std::string name = query.substr(start, std::min(query.find('=', start), end) - start);
        std::string decoded;
        for (size_t i = 0; i < name.size(); i++) {
            if (name[i] == '%' && i + 2 < name.size() &&
                isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                decoded += char(std::stoi(name.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += name[i] == '+' ? ' ' : name[i];
            }
        }
        if (decoded == "auth")
            return true;
        start = end + 1;
    }
    return false;
}

Parsed parse(const Curl &curl, const std::string &url) {
    Parsed p;
    CURLU *u = curl.url();
    if (u == nullptr)
        return p;
    p.rc = curl.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (p.rc == CURLUE_OK) {
        p.scheme = part(curl, u, CURLUPART_SCHEME);
        p.host = part(curl, u, CURLUPART_HOST);
        p.port = part(curl, u, CURLUPART_PORT);
        p.login = !part(curl, u, CURLUPART_USER).empty() ||
                  !part(curl, u, CURLUPART_PASSWORD).empty() ||
                  auth_parameter(part(curl, u, CURLUPART_QUERY));
    }
    curl.url_cleanup(u);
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
    // The first URL checked opens libcurl: a channel is wanted. Without it
    // the guard cannot do what the key asks, and says so at start-up.
    std::string reason;
    const Curl *curl = curl_open(reason);
    if (curl == nullptr)
        return key + " needs " + curl_library_name + ", which does not load: " + reason;
    Parsed p = parse(*curl, value);
    // libcurl takes "https:///x" as the host x; a user meant a host there.
    size_t after = value.find("://") + 3;
    if (after >= value.size() || value[after] == '/' || value[after] == '?' ||
        value[after] == '#' || p.rc == CURLUE_NO_HOST || (p.rc == CURLUE_OK && p.host.empty()))
        return key + " must name a host, as in https://HOST/PATH";
    if (p.rc != CURLUE_OK)
        return key + " is not a URL: " + curl->url_strerror(p.rc);
    if (p.scheme != "http" && p.scheme != "https")
        return key + " must be an http:// or https:// URL, got a " + p.scheme + ":// one";
    return "";
}

bool http_url_has_login(const std::string &url) {
    std::string reason;
    const Curl *curl = curl_open(reason);
    return curl != nullptr && parse(*curl, url).login;
}

std::string http_url_host(const std::string &url) {
    std::string reason;
    const Curl *curl = curl_open(reason);
    if (curl == nullptr)
        return "";
    Parsed p = parse(*curl, url);
    if (p.rc != CURLUE_OK || p.host.empty())
        return "";
    return p.port.empty() ? p.host : p.host + ":" + p.port;
}
