// address: what pigeon accepts as a recipient or a sender.
#include "pigeon/pigeon.h"

#include <cstdio>
#include <cstring>

std::string shown_bytes(const std::string &text, bool ascii_only) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || (ascii_only && c > 0x7f)) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

namespace {

// An address is ASCII: any other byte in it is shown, not printed.
std::string shown_address(const std::string &address) {
    return "'" + shown_bytes(address, true) + "'";
}

} // namespace

std::string address_problem(const std::string &address) {
    if (address.empty())
        return "the address is empty";
    std::string named = "the address " + shown_address(address);
    if (address[0] == '-')
        return named + " starts with '-'";
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7f)
            return named + " holds a control character";
        if (c == ' ')
            return named + " holds a blank";
        if (c > 0x7f)
            return named + " holds a byte that is not ASCII";
        // What mail software reads as a display name, a route, a group or
        // a second address: the recipient checked would not be the one used.
        if (strchr("<>()[]\",;:\\", c) != nullptr)
            return named + " holds '" + char(c) + "'";
    }
    // SMTP's limit for a path: a longer one no server takes, and it could
    // not be folded onto a header line of at most 998 characters.
    if (address.size() > address_max)
        return named + " is longer than " + std::to_string(address_max) + " characters";
    size_t at = address.find('@');
    if (at == std::string::npos)
        return named + " has no '@'";
    if (at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos)
        return named + " is not a local part, one '@' and a domain";
    return "";
}

std::string address_list_problem(const std::string &list, std::vector<std::string> &addresses) {
    addresses.clear();
    if (list.empty())
        return "the address is empty";
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = item.find_first_not_of(" \t");
        item = first == std::string::npos
                   ? ""
                   : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (item.empty())
            return "the address list " + shown_address(list) + " has an empty element";
        std::string problem = address_problem(item);
        if (!problem.empty())
            return problem;
        addresses.push_back(item);
        if (comma == std::string::npos)
            return "";
        start = comma + 1;
    }
}
