/*
 * Reads the head of an HTTP response byte by byte within fixed limits and hands it to the network
 * library's response object. read() takes lines from a LineReader, gives the first to
 * parseStatusLine and the rest to addField until an empty line ends the head. Interim heads are
 * dropped and the next one is read with the same LineReader, so they share its byte budget and
 * deadline. fill() then copies the result, fitting the status to the library's enum.
 */
#include "HttpResponseHead.h"

#include <Poco/Format.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

namespace vela {

namespace {

constexpr std::size_t MAX_VERSION_LENGTH = 16;
constexpr std::size_t MAX_REASON_LENGTH = 512;
// The network library's status enum holds no larger value.
constexpr int LARGEST_LIBRARY_STATUS = 511;

// The lines of the heads on one input, all of them within one byte budget
// and one deadline.
class LineReader {
public:
    LineReader(HttpInput& input, HttpInput::Clock::time_point deadline) : input(input), deadline(deadline) {}

    // The next line without its line end; false when the stream ends first
    // (`line` holds what came of it).
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            // The deadline is a fixed point in time, so bytes that trickle in do not extend it.
            const int c = input.get(deadline);
            if (c < 0) {
                return false;
            }
            // Line ends, empty lines and interim heads count too; exactly MAX_HEAD_BYTES bytes
            // pass and the next one throws.
            if (++consumed > HttpResponseHead::MAX_HEAD_BYTES) {
                throw Poco::Net::MessageException("response head too large");
            }
            if (c == '\n') {
                // Both CR LF and a bare LF end a line; a CR anywhere else stays in the text.
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            line += static_cast<char>(c);
        }
    }

private:
    HttpInput& input;
    const HttpInput::Clock::time_point deadline;
    std::size_t consumed = 0;
};

// Unlike std::isdigit, this does not depend on the locale and accepts negative char values.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "<version> <3 digits>[ <reason>]"; the status is read as a number, never
// through the network library's enum.
void parseStatusLine(const std::string& line, HttpResponseHead& head) {
    // For "HTTP/1.1 404 Not Found" versionEnd is 8, statusStart 9, statusEnd 12 and reasonStart
    // 13.
    const std::size_t versionEnd = line.find(' ');
    if (versionEnd == 0 || versionEnd == std::string::npos || versionEnd > MAX_VERSION_LENGTH) {
        throw Poco::Net::MessageException("malformed status line");
    }
    head.version = line.substr(0, versionEnd);
    const std::size_t statusStart = line.find_first_not_of(' ', versionEnd);
    const std::size_t statusEnd = statusStart == std::string::npos ? std::string::npos : line.find(' ', statusStart);
    // When no space follows the status, statusEnd is npos and substr simply runs to the end of the
    // line, so "HTTP/1.1 200" is accepted with an empty reason.
    const std::string status =
        statusStart == std::string::npos ? std::string() : line.substr(statusStart, statusEnd - statusStart);
    if (status.size() != 3 || !isDigit(status[0]) || !isDigit(status[1]) || !isDigit(status[2])) {
        throw Poco::Net::MessageException("malformed status line");
    }
    head.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    if (head.status < 100 || head.status > 599) {
        throw Poco::Net::MessageException(Poco::format("status %d out of range", head.status));
    }
    const std::size_t reasonStart = statusEnd == std::string::npos ? statusEnd : line.find_first_not_of(' ', statusEnd);
    if (reasonStart != std::string::npos) {
        head.reason = line.substr(reasonStart);
    }
    if (head.reason.size() > MAX_REASON_LENGTH) {
        throw Poco::Net::MessageException("reason phrase too long");
    }
}

// Needs a non-empty line, which read() ensures by stopping at the empty one. Repeated names are
// kept as separate entries in the order they came.
void addField(const std::string& line, HttpResponseHead& head) {
    if (line[0] == ' ' || line[0] == '\t') {
        // A folded line goes on with the value of the field before it.
        if (!head.fields.empty()) {
            std::string& value = head.fields.back().second;
            value += ' ';
            value += Poco::trim(line);
            // Checked after joining, so a value cannot grow past the limit through many folded
            // lines.
            if (value.size() > HttpResponseHead::MAX_VALUE_LENGTH) {
                throw Poco::Net::MessageException("header field value too long");
            }
        }
        return;
    }
    const std::size_t colon = line.find(':');
    const std::string name = Poco::trimRight(line.substr(0, colon));
    // This return must come before the value is cut out: with colon at npos, colon + 1 would wrap
    // to 0 and take the whole line as the value.
    if (colon == std::string::npos || name.empty()) {
        return; // not a field: passed over, as the network library does
    }
    if (name.size() > HttpResponseHead::MAX_NAME_LENGTH) {
        throw Poco::Net::MessageException("header field name too long");
    }
    std::string value = Poco::trim(line.substr(colon + 1));
    if (value.size() > HttpResponseHead::MAX_VALUE_LENGTH) {
        throw Poco::Net::MessageException("header field value too long");
    }
    // Fields are added one at a time, so testing for equality before the insert is enough to hold
    // the limit.
    if (head.fields.size() == HttpResponseHead::MAX_FIELDS) {
        throw Poco::Net::MessageException("too many header fields");
    }
    head.fields.emplace_back(name, std::move(value));
}

} // namespace

HttpResponseHead HttpResponseHead::read(HttpInput& input, HttpInput::Clock::time_point deadline) {
    LineReader lines(input, deadline);
    bool first = true;
    for (;;) {
        HttpResponseHead head;
        std::string line;
        // Empty lines before a status line are passed over.
        do {
            if (!lines.next(line)) {
                // The input ended before any status line began. NoMessageException derives from
                // MessageException, so callers that want to tell the two apart must catch it
                // first.
                if (first && line.empty()) {
                    throw Poco::Net::NoMessageException();
                }
                throw Poco::Net::MessageException("response head cut off");
            }
        } while (line.empty());
        first = false;
        parseStatusLine(line, head);
        for (;;) {
            if (!lines.next(line)) {
                throw Poco::Net::MessageException("response head cut off");
            }
            if (line.empty()) {
                break;
            }
            addField(line, head);
        }
        // Heads such as 100 or 103 are dropped with their fields and the loop starts on a fresh
        // one. 101 is returned because the connection changes protocol after it and no further
        // HTTP head follows.
        if (head.status >= 200 || head.status == 101) {
            return head;
        }
    }
}

void HttpResponseHead::fill(Poco::Net::HTTPResponse& response) const {
    response.setVersion(version);
    // Only the library's object gets the replacement: for 520 it holds 500 with the server's own
    // reason, while `status` here keeps 520.
    const int known = status > LARGEST_LIBRARY_STATUS ? 500 : status;
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(known), reason);
    for (const auto& field : fields) {
        // add() appends where set() would replace, so repeated fields such as Set-Cookie all
        // survive; fields already in `response` stay as well.
        response.add(field.first, field.second);
    }
}

} // namespace vela
