#include "PlaylistEntryResolver.h"

#include <Poco/Exception.h>

#include <cctype>
#include <exception>

namespace vela {

namespace {

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The URI library refuses a "%" that does not start an escape; in a
// reference taken from a playlist it can only mean the character itself.
std::string escapeStrayPercents(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && !(i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]))) {
            escaped += "%25";
        } else {
            escaped += text[i];
        }
    }
    return escaped;
}

// A relative path whose first segment holds a colon would be read as a
// scheme; "./" keeps it a path (RFC 3986, section 4.2).
std::string protectFirstSegment(const std::string& reference) {
    const auto segmentEnd = reference.find_first_of("/?#");
    if (reference.find(':') < segmentEnd) {
        return "./" + reference;
    }
    return reference;
}

// A scheme-less URI whose path is `text` verbatim (percent signs included).
Poco::URI uriOfPathText(const std::string& text) {
    std::string encoded;
    Poco::URI::encode(text, "?#", encoded);
    Poco::URI uri;
    uri.setPath(encoded);
    return uri;
}

// Where the scheme that `text` starts with at `from` ends (its ":"), or npos.
std::size_t schemeEnd(const std::string& text, std::size_t from) {
    if (from >= text.size() || !std::isalpha(static_cast<unsigned char>(text[from]))) {
        return std::string::npos;
    }
    for (std::size_t i = from + 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            return i;
        }
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return std::string::npos;
        }
    }
    return std::string::npos;
}

PlaylistEntryResolver::Result make(PlaylistEntryResolver::Outcome outcome, const Poco::URI& entry = Poco::URI()) {
    PlaylistEntryResolver::Result result;
    result.outcome = outcome;
    result.entry = entry;
    return result;
}

} // namespace

PlaylistEntryResolver PlaylistEntryResolver::local(const std::string& baseDirectory, RelativeWithoutBase relative) {
    PlaylistEntryResolver resolver;
    resolver.relativeWithoutBase = relative;
    if (!baseDirectory.empty()) {
        resolver.hasBase = true;
        resolver.baseDirectory = Poco::Path(baseDirectory);
    }
    return resolver;
}

PlaylistEntryResolver PlaylistEntryResolver::remote(const Poco::URI& playlistUri) {
    PlaylistEntryResolver resolver;
    resolver.remoteMode = true;
    resolver.baseUri = playlistUri;
    return resolver;
}

bool PlaylistEntryResolver::startsWithScheme(const std::string& text) {
    return schemeEnd(text, 0) != std::string::npos;
}

bool PlaylistEntryResolver::startsWithSchemeAndAuthority(const std::string& text, std::size_t from) {
    const auto colon = schemeEnd(text, from);
    return colon != std::string::npos && text.compare(colon, 3, "://") == 0;
}

PlaylistEntryResolver::Result PlaylistEntryResolver::resolve(const std::string& text) const {
    // Content must never throw out of a parser: whatever the URI and path
    // libraries raise for this text makes the entry invalid.
    try {
        return remoteMode ? resolveRemote(text) : resolveLocal(text);
    } catch (const std::exception&) {
        return make(Outcome::INVALID);
    }
}

PlaylistEntryResolver::Result PlaylistEntryResolver::resolveLocal(const std::string& text) const {
    Poco::URI uri;
    bool parsed = true;
    try {
        uri = text;
    } catch (const Poco::SyntaxException&) {
        // File names such as "100% Hits.mp3" are no valid URI but are
        // valid paths; only a text with a scheme is refused.
        if (startsWithScheme(text)) {
            return make(Outcome::INVALID);
        }
        parsed = false;
    }
    if (parsed && !uri.getScheme().empty()) {
        return make(Outcome::ENTRY, uri);
    }
    Poco::Path path;
    if (!path.tryParse(text)) {
        return make(Outcome::UNUSABLE);
    }
    if (path.isAbsolute()) {
        return make(Outcome::ENTRY, Poco::URI(path));
    }
    if (hasBase) {
        return make(Outcome::ENTRY, Poco::URI(Poco::Path(baseDirectory, path)));
    }
    if (relativeWithoutBase == RelativeWithoutBase::AGAINST_CURRENT_DIRECTORY) {
        return make(Outcome::RELATIVE_ENTRY, Poco::URI(path));
    }
    return make(Outcome::RELATIVE_ENTRY, parsed ? uri : uriOfPathText(text));
}

PlaylistEntryResolver::Result PlaylistEntryResolver::resolveRemote(const std::string& text) const {
    // The URI library reads an authority only after a scheme, so a
    // network-path reference gets the playlist's scheme first.
    const std::string reference = text.compare(0, 2, "//") == 0 ? baseUri.getScheme() + ":" + text : text;
    if (startsWithScheme(reference)) {
        Poco::URI uri;
        try {
            uri = reference;
        } catch (const Poco::SyntaxException&) {
            return make(Outcome::INVALID);
        }
        if (uri.getScheme() == "file") {
            return make(Outcome::LOCAL_IN_REMOTE);
        }
        return make(Outcome::ENTRY, uri);
    }
    if (reference.empty()) {
        // An empty reference would name the playlist itself.
        return make(Outcome::UNUSABLE);
    }
    const std::string relative = protectFirstSegment(reference);
    Poco::URI resolved(baseUri);
    try {
        resolved.resolve(relative);
    } catch (const Poco::SyntaxException&) {
        resolved = baseUri;
        resolved.resolve(escapeStrayPercents(relative));
    }
    return make(Outcome::ENTRY, resolved);
}

} // namespace vela
