/*
 * Pulls bytes straight from the stream's buffer and cuts them into lines, setting eofbit itself
 * because direct buffer reads leave the stream's state alone. The first call to next looks for a
 * byte-order mark; bytes that turn out not to be one wait in `pending`, and nextByte hands them
 * out before any new ones.
 */
#include "PlaylistLineReader.h"

#include <Poco/Logger.h>

#include <istream>

namespace vela {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace

PlaylistLineReader::PlaylistLineReader(std::istream& in, Poco::Logger& logger) : in(in), logger(logger) {}

bool PlaylistLineReader::next(std::string& line) {
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr || !in.good()) {
        return false;
    }
    if (!started) {
        started = true;
        skipByteOrderMark(*buffer);
    }
    for (;;) {
        line.clear();
        bool readAnything = false;
        bool tooLong = false;
        int c;
        while ((c = nextByte(*buffer)) != std::char_traits<char>::eof()) {
            readAnything = true;
            if (c == '\n') {
                break;
            }
            if (line.size() < kMaxLineBytes) {
                line.push_back(static_cast<char>(c));
            } else {
                // Keeps consuming without storing, so the next line starts after this one's line
                // feed.
                tooLong = true;
            }
        }
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
        }
        if (!readAnything) {
            return false;
        }
        ++lines;
        if (!tooLong) {
            return true;
        }
        line.clear();
        logger.warning("line %d longer than %d bytes skipped", lines, static_cast<int>(kMaxLineBytes));
        if (!in.good()) {
            return false;
        }
    }
}

// Input EF BB 41 leaves all three bytes pending, while a full mark resets pendingEnd to 0 and so
// drops them.
void PlaylistLineReader::skipByteOrderMark(std::streambuf& buffer) {
    while (pendingEnd < kByteOrderMarkBytes) {
        const int c = buffer.sbumpc();
        if (c == std::char_traits<char>::eof()) {
            return;
        }
        pending[pendingEnd++] = static_cast<char>(c);
        if (pending[pendingEnd - 1] != kByteOrderMark[pendingEnd - 1]) {
            return;
        }
    }
    pendingEnd = 0;
}

int PlaylistLineReader::nextByte(std::streambuf& buffer) {
    if (pendingBegin < pendingEnd) {
        // to_int_type turns byte 0xFF into 255, so it can't be mistaken for eof.
        return std::char_traits<char>::to_int_type(pending[pendingBegin++]);
    }
    return buffer.sbumpc();
}

void trimPlaylistLine(std::string& line) {
    const auto end = line.find_last_not_of(" \t\n\v\f\r");
    // A line of nothing but blanks becomes empty.
    line.erase(end == std::string::npos ? 0 : end + 1);
}

} // namespace vela
