/*
 * Turns a Poco::URI into a compact byte string and back, and finds the path or total size without
 * building a URI. A flag byte at the front says which parts follow, and the parts come in one
 * fixed order, so packUri, unpackUri and pathAt must change together. The readers get no length
 * and check no bounds: they need a pointer to the start of a complete packUri result.
 */
#include "PackedUri.h"

#include <Poco/URI.h>

namespace vela {

namespace {

enum PartFlag : unsigned char {
    SCHEME = 1,
    FILE_SCHEME = 2,
    USER_INFO = 4,
    HOST = 8,
    PORT = 16,
    QUERY = 32,
    FRAGMENT = 64,
};

// Length 300 is written as 0xAC 0x02: the low seven bits 0x2C with the continuation bit set, then
// 300 >> 7 = 2. The do-while gives an empty text its single zero byte.
void putText(std::string_view text, std::string& out) {
    std::size_t length = text.size();
    do {
        const auto low = static_cast<unsigned char>(length & 0x7f);
        length >>= 7;
        out.push_back(static_cast<char>(length != 0 ? low | 0x80 : low));
    } while (length != 0);
    out.append(text.data(), text.size());
}

// Moves `at` past the text, so successive calls walk the parts. The view points into the packed
// bytes and is valid only as long as they are.
std::string_view takeText(const char*& at) {
    std::size_t length = 0;
    unsigned shift = 0;
    unsigned char byte = 0;
    do {
        byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        shift += 7;
    } while ((byte & 0x80) != 0);
    const std::string_view text(at, length);
    at += length;
    return text;
}

// The setters of user info, path and fragment decode what they are given:
// a text without "%" passes unchanged, any other is encoded first.
std::string settable(std::string_view decoded) {
    std::string text(decoded);
    if (text.find('%') == std::string::npos) {
        return text;
    }
    // Encoding "100%" gives "100%25", which the setter decodes back to "100%".
    std::string encoded;
    Poco::URI::encode(text, "", encoded);
    return encoded;
}

} // namespace

void packUri(const Poco::URI& uri, std::string& out) {
    // Kept as an index because appending may reallocate `out`; the flag byte is a placeholder
    // until all parts have been looked at.
    const std::size_t flagsAt = out.size();
    out.push_back('\0');
    unsigned char flags = 0;
    const std::string& scheme = uri.getScheme();
    if (scheme == "file") {
        flags |= FILE_SCHEME;
    } else if (!scheme.empty()) {
        flags |= SCHEME;
        putText(scheme, out);
    }
    if (!uri.getUserInfo().empty()) {
        flags |= USER_INFO;
        putText(uri.getUserInfo(), out);
    }
    if (!uri.getHost().empty()) {
        flags |= HOST;
        putText(uri.getHost(), out);
    }
    if (const unsigned short port = uri.getSpecifiedPort(); port != 0) {
        flags |= PORT;
        // Low byte first: 8080 (0x1F90) becomes 0x90 0x1F.
        out.push_back(static_cast<char>(port & 0xff));
        out.push_back(static_cast<char>(port >> 8));
    }
    if (!uri.getRawQuery().empty()) {
        flags |= QUERY;
        putText(uri.getRawQuery(), out);
    }
    if (!uri.getFragment().empty()) {
        flags |= FRAGMENT;
        putText(uri.getFragment(), out);
    }
    putText(uri.getPath(), out);
    out[flagsAt] = static_cast<char>(flags);
}

void unpackUri(const char* packed, Poco::URI& into) {
    const auto flags = static_cast<unsigned char>(*packed++);
    // Only parts with a flag are set below, so leftovers of an earlier URI must go first.
    into.clear();
    if ((flags & FILE_SCHEME) != 0) {
        into.setScheme("file");
    } else if ((flags & SCHEME) != 0) {
        into.setScheme(std::string(takeText(packed)));
    }
    if ((flags & USER_INFO) != 0) {
        into.setUserInfo(settable(takeText(packed)));
    }
    if ((flags & HOST) != 0) {
        into.setHost(std::string(takeText(packed)));
    }
    if ((flags & PORT) != 0) {
        const auto low = static_cast<unsigned char>(packed[0]);
        const auto high = static_cast<unsigned char>(packed[1]);
        packed += 2;
        into.setPort(static_cast<unsigned short>(low | (high << 8)));
    }
    if ((flags & QUERY) != 0) {
        into.setRawQuery(std::string(takeText(packed)));
    }
    if ((flags & FRAGMENT) != 0) {
        into.setFragment(settable(takeText(packed)));
    }
    into.setPath(settable(takeText(packed)));
}

namespace {

// Where the path's length starts.
const char* pathAt(const char* packed) {
    const auto flags = static_cast<unsigned char>(*packed++);
    // FILE_SCHEME is left out because it stores no text.
    for (const PartFlag text : {SCHEME, USER_INFO, HOST}) {
        if ((flags & text) != 0) {
            takeText(packed);
        }
    }
    if ((flags & PORT) != 0) {
        packed += 2;
    }
    for (const PartFlag text : {QUERY, FRAGMENT}) {
        if ((flags & text) != 0) {
            takeText(packed);
        }
    }
    return packed;
}

} // namespace

std::string_view packedUriPath(const char* packed) {
    const char* at = pathAt(packed);
    return takeText(at);
}

std::size_t packedUriSize(const char* packed) {
    const char* end = pathAt(packed);
    takeText(end);
    return static_cast<std::size_t>(end - packed);
}

} // namespace vela
