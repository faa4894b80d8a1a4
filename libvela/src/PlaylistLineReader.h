#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

namespace Poco {
class Logger;
}

namespace vela {

/// Splits a playlist stream into lines (delimiter line feed; a last line
/// without one still counts) of bounded length, so that hostile input cannot
/// make a parser hold more than one capped line. Longer lines are consumed,
/// logged and skipped. A UTF-8 byte-order mark at the very start of the
/// stream, as Windows editors write, is dropped. Exceptions of the stream
/// buffer are not caught.
class PlaylistLineReader {
public:
    /// Longest line kept, line feed not counted.
    static constexpr std::size_t kMaxLineBytes = 8192;

    PlaylistLineReader(std::istream& in, Poco::Logger& logger);

    /// Stores the next line (without its line feed) and returns true; false
    /// at the end of input. Logs a warning for every skipped long line.
    bool next(std::string& line);

    /// Number of the line last read or skipped, counting from 1.
    int lineNumber() const noexcept { return lines; }

private:
    // The next byte, from `pending` first, then from `buffer`.
    int nextByte(std::streambuf& buffer);
    // Reads the first bytes: a byte-order mark is dropped, anything else
    // is kept in `pending` for the first line.
    void skipByteOrderMark(std::streambuf& buffer);

    std::istream& in;
    Poco::Logger& logger;
    int lines = 0;
    bool started = false;
    static constexpr std::size_t kByteOrderMarkBytes = 3;
    // Bytes read while looking for the byte-order mark.
    char pending[kByteOrderMarkBytes] = {};
    std::size_t pendingBegin = 0;
    std::size_t pendingEnd = 0;
};

/// Removes trailing blanks and ASCII control white space (" \t\n\v\f\r").
void trimPlaylistLine(std::string& line);

} // namespace vela
