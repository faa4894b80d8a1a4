#pragma once

#include <Poco/Path.h>
#include <Poco/URI.h>

#include <cstddef>
#include <string>

namespace vela {

/// Turns the text of one playlist entry (an M3U line, a PLS value) into a
/// URI. Both playlist parsers use it, so local and remote playlists resolve
/// their entries the same way whatever their format.
///
/// Local mode (playlist files, and streams without a base): a text with a
/// scheme is kept as parsed; otherwise it is a path, absolute or relative to
/// the playlist's directory. Remote mode (bodies fetched over HTTP): entries
/// with a network scheme are kept, references (an absolute path too) resolve
/// against the playlist's URL as RFC 3986 says; "file" URIs are dropped, so
/// that a web playlist cannot point the device at its own file system.
///
/// Never throws on content: whatever the URI and path libraries raise for a
/// text makes it INVALID.
class PlaylistEntryResolver {
public:
    /// What a parser does with a relative path when it has no base directory.
    enum class RelativeWithoutBase {
        AGAINST_CURRENT_DIRECTORY, ///< a "file" URI under the process's current directory
        AS_WRITTEN,                ///< the scheme-less URI of the text
    };

    enum class Outcome {
        ENTRY,           ///< `entry` holds the URI to add
        RELATIVE_ENTRY,  ///< as ENTRY, but a relative path read without a base
        INVALID,         ///< not a valid URI
        UNUSABLE,        ///< neither a URI with a scheme nor a path
        LOCAL_IN_REMOTE, ///< a "file" URI named by a remote playlist
    };

    struct Result {
        Outcome outcome = Outcome::UNUSABLE;
        Poco::URI entry;
    };

    /// Local mode; `baseDirectory` may be empty (stream without base).
    static PlaylistEntryResolver local(const std::string& baseDirectory, RelativeWithoutBase relative);
    /// Remote mode: entries resolve against `playlistUri` (RFC 3986).
    static PlaylistEntryResolver remote(const Poco::URI& playlistUri);

    Result resolve(const std::string& text) const;

    /// Whether `text` starts with an RFC 3986 scheme: a letter, then letters,
    /// digits, "+", "-" or ".", then ":".
    static bool startsWithScheme(const std::string& text);
    /// Whether `text`, from byte `from` on, starts with a scheme followed by
    /// "://", as URLs with a host do.
    static bool startsWithSchemeAndAuthority(const std::string& text, std::size_t from);

private:
    PlaylistEntryResolver() = default;

    Result resolveLocal(const std::string& text) const;
    Result resolveRemote(const std::string& text) const;

    bool remoteMode = false;
    bool hasBase = false;
    Poco::Path baseDirectory;
    RelativeWithoutBase relativeWithoutBase = RelativeWithoutBase::AS_WRITTEN;
    Poco::URI baseUri;
};

} // namespace vela
