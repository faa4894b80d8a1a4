#include "HttpBodyReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

namespace vela {

namespace {

constexpr std::uint64_t LOW_SPEED_BYTES = 1024;
constexpr std::chrono::seconds LOW_SPEED_WINDOW(30);
constexpr std::size_t COPY_BLOCK = 8192;
// Longer size or trailer lines are no chunked encoding we want to read.
constexpr std::size_t MAX_CONTROL_LINE = 4096;

// The session's buffered reads are protected members of the network
// library's session; a pointer to member formed in a derived class reaches
// them on any session.
struct SessionAccess : Poco::Net::HTTPClientSession {
    static int readFrom(Poco::Net::HTTPClientSession& session, char* buffer, std::streamsize length) {
        return (session.*&SessionAccess::read)(buffer, length);
    }
    static int bufferedIn(const Poco::Net::HTTPClientSession& session) { return (session.*&SessionAccess::buffered)(); }
};

using Result = HttpBodyReader::Result;
using Clock = std::chrono::steady_clock;

} // namespace

class HttpBodyReader::Copy {
public:
    Copy(Poco::Net::HTTPClientSession& session, std::ostream& out, std::uint64_t limit)
        : session(session),
          out(out),
          limit(limit),
          sessionTimeout(session.getTimeout()),
          windowStart(Clock::now()) {}

    Result closeDelimited() {
        Result result = Result::COMPLETE;
        while (copyBlock(COPY_BLOCK, result)) {
        }
        return result;
    }

    Result sized(std::uint64_t length) {
        if (length > limit) {
            return Result::TOO_LONG;
        }
        Result result = Result::COMPLETE;
        for (std::uint64_t left = length; left > 0; left -= lastRead) {
            if (!copyBlock(std::min<std::uint64_t>(left, COPY_BLOCK), result)) {
                return result == Result::COMPLETE ? Result::INCOMPLETE : result;
            }
        }
        // Bytes past the announced length: the server and we disagree on the body.
        if (SessionAccess::bufferedIn(session) > 0 || session.socket().available() > 0) {
            return Result::TOO_LONG;
        }
        return Result::COMPLETE;
    }

    Result chunked() {
        Result result = Result::COMPLETE;
        std::string line;
        for (;;) {
            std::uint64_t size = 0;
            if (!readLine(line, result) || !parseChunkSize(line, size)) {
                return failed(result);
            }
            if (size == 0) {
                break;
            }
            for (std::uint64_t left = size; left > 0; left -= lastRead) {
                if (!copyBlock(std::min<std::uint64_t>(left, COPY_BLOCK), result)) {
                    return failed(result);
                }
            }
            if (!readLine(line, result) || !line.empty()) {
                return failed(result);
            }
        }
        // Trailer fields up to the empty line; a body is whole with its last chunk.
        while (readLine(line, result) && !line.empty()) {
        }
        return result == Result::TOO_SLOW ? result : Result::COMPLETE;
    }

private:
    static Result failed(Result result) { return result == Result::COMPLETE ? Result::INCOMPLETE : result; }

    static bool parseChunkSize(const std::string& line, std::uint64_t& size) {
        std::size_t digits = 0;
        size = 0;
        for (char c : line) {
            int value;
            if (c >= '0' && c <= '9') {
                value = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value = c - 'A' + 10;
            } else {
                break;
            }
            // 15 hex digits cannot overflow.
            if (++digits > 15) {
                return false;
            }
            size = size * 16 + static_cast<std::uint64_t>(value);
        }
        const bool endsWell =
            digits == line.size() || line[digits] == ';' || line[digits] == ' ' || line[digits] == '\t';
        return digits > 0 && endsWell;
    }

    // One raw read, at most `length` bytes, under the low-speed rule. False at
    // the end of the stream (result unchanged) or when the rule fired.
    bool readRaw(char* buffer, std::size_t length, int& n, Result& result) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(windowStart + LOW_SPEED_WINDOW - Clock::now());
        if (left.count() <= 0) {
            result = Result::TOO_SLOW;
            return false;
        }
        const Poco::Timespan timeout(
            std::min<Poco::Timespan::TimeDiff>(left.count(), sessionTimeout.totalMicroseconds()));
        session.socket().setReceiveTimeout(timeout);
        try {
            n = SessionAccess::readFrom(session, buffer, static_cast<std::streamsize>(length));
        } catch (const Poco::TimeoutException&) {
            result = Result::TOO_SLOW;
            return false;
        }
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::uint64_t>(n);
        if (received - windowBytes >= LOW_SPEED_BYTES) {
            windowStart = Clock::now();
            windowBytes = received;
        }
        return true;
    }

    // Copies one read of at most `length` bytes into `out`; sets lastRead.
    bool copyBlock(std::uint64_t length, Result& result) {
        int n = 0;
        if (!readRaw(buffer, static_cast<std::size_t>(length), n, result)) {
            return false;
        }
        lastRead = static_cast<std::uint64_t>(n);
        // Up to the limit the bytes are written: the caller decides what to keep.
        const std::uint64_t fits = std::min(lastRead, limit - written);
        if (!out.write(buffer, static_cast<std::streamsize>(fits))) {
            result = Result::WRITE_FAILED;
            return false;
        }
        written += fits;
        if (fits < lastRead) {
            result = Result::TOO_LONG;
            return false;
        }
        return true;
    }

    // A control line of the chunked framing, without its CRLF.
    bool readLine(std::string& line, Result& result) {
        line.clear();
        char c = 0;
        int n = 0;
        while (readRaw(&c, 1, n, result)) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            if (line.size() == MAX_CONTROL_LINE) {
                return false;
            }
            line += c;
        }
        return false;
    }

    Poco::Net::HTTPClientSession& session;
    std::ostream& out;
    const std::uint64_t limit;
    const Poco::Timespan sessionTimeout;
    Clock::time_point windowStart;
    std::uint64_t windowBytes = 0;
    std::uint64_t received = 0; // framing included
    std::uint64_t written = 0;
    std::uint64_t lastRead = 0;
    char buffer[COPY_BLOCK];
};

HttpBodyReader::HttpBodyReader(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPResponse& response)
    : session(session),
      response(response) {}

HttpBodyReader::Result HttpBodyReader::copyTo(std::ostream& out, std::uint64_t limit) {
    Copy copy(session, out, limit);
    if (response.getChunkedTransferEncoding()) {
        return copy.chunked();
    }
    if (response.hasContentLength()) {
        const Poco::Int64 length = response.getContentLength64();
        return length < 0 ? Result::INCOMPLETE : copy.sized(static_cast<std::uint64_t>(length));
    }
    return copy.closeDelimited();
}

} // namespace vela
