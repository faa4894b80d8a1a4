/*
 * Checks URL text for control characters and builds the target of an HTTP request from a parsed
 * URI.
 */
#include "UrlText.h"

#include <Poco/URI.h>

#include <algorithm>
#include <cstdio>

namespace vela {

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool hasControlCharacter(const Poco::URI& uri) {
    return hasControlCharacter(uri.getScheme()) || hasControlCharacter(uri.getUserInfo()) ||
           hasControlCharacter(uri.getHost()) || hasControlCharacter(uri.getRawQuery());
}

std::string requestTargetOf(const Poco::URI& uri) {
    std::string target;
    // getPath returns the path decoded, so a '?' or '#' in it must be encoded again or it would
    // end the path early.
    Poco::URI::encode(uri.getPath(), "?#", target);
    if (target.empty()) {
        target = "/";
    }
    const std::string& query = uri.getRawQuery();
    if (query.empty()) {
        return target;
    }
    target += '?';
    for (const char c : query) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' passes through, so escapes already in the query are not encoded twice; a blank
        // becomes "%20".
        if (byte <= 0x20 || byte >= 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            target += escaped;
        } else {
            target += c;
        }
    }
    return target;
}

} // namespace vela
