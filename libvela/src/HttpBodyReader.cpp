#include "HttpBodyReader.h"

#include "HttpInput.h"
#include "LowSpeedRule.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace vela {

namespace {

constexpr std::size_t COPY_BLOCK = 8192;
// Longer size lines are no chunked encoding we want to read.
constexpr std::size_t MAX_SIZE_LINE = 4096;
// Trailer fields, all of them, with their line ends.
constexpr std::uint64_t MAX_TRAILER_BYTES = 65536;

using Result = HttpBodyReader::Result;
using Clock = HttpInput::Clock;

} // namespace

class HttpBodyReader::Copy {
public:
    Copy(HttpInput& input, std::ostream& out, std::uint64_t limit, std::chrono::milliseconds stepTimeout,
         std::chrono::milliseconds lowSpeedWindow)
        : input(input),
          out(out),
          limit(limit),
          stepTimeout(stepTimeout),
          pace(lowSpeedWindow) {}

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
        if (input.pending()) {
            return Result::TOO_LONG;
        }
        return Result::COMPLETE;
    }

    Result chunked() {
        Result result = Result::COMPLETE;
        std::string line;
        for (;;) {
            std::uint64_t size = 0;
            if (!readLine(line, result, MAX_SIZE_LINE) || !parseChunkSize(line, size)) {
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
            if (!readLine(line, result, MAX_SIZE_LINE) || !line.empty()) {
                return failed(result);
            }
        }
        // Trailer fields up to the empty line. A body is whole with its last
        // chunk, but the trailer has a bound and counts towards the limit.
        const std::uint64_t trailerStart = received;
        for (;;) {
            const bool lineRead = readLine(line, result, MAX_TRAILER_BYTES);
            const std::uint64_t trailer = received - trailerStart;
            if (trailer > MAX_TRAILER_BYTES || trailer > limit - written) {
                return Result::TOO_LONG;
            }
            if (!lineRead) {
                return result == Result::TOO_SLOW ? result : Result::COMPLETE;
            }
            if (line.empty()) {
                return Result::COMPLETE;
            }
        }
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

    // The deadline of the next read: the step timeout, or less when the
    // low-speed rule runs out first.
    Clock::time_point nextDeadline() const { return std::min(pace.deadline(), Clock::now() + stepTimeout); }

    // Counts `n` bytes received towards the low-speed rule.
    void arrived(std::uint64_t n) {
        received += n;
        pace.arrived(n);
    }

    // One read, at most `length` bytes, under the low-speed rule. False at
    // the end of the stream (result unchanged) or when the rule fired.
    bool readRaw(char* buffer, std::size_t length, int& n, Result& result) {
        try {
            n = input.read(buffer, length, nextDeadline());
        } catch (const Poco::TimeoutException&) {
            result = Result::TOO_SLOW;
            return false;
        }
        if (n <= 0) {
            return false;
        }
        arrived(static_cast<std::uint64_t>(n));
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

    // A control line of the chunked framing, without its CRLF; false when
    // it is longer than `maxLength`.
    bool readLine(std::string& line, Result& result, std::size_t maxLength) {
        line.clear();
        for (;;) {
            int c = 0;
            try {
                c = input.get(nextDeadline());
            } catch (const Poco::TimeoutException&) {
                result = Result::TOO_SLOW;
                return false;
            }
            if (c < 0) {
                return false;
            }
            arrived(1);
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            if (line.size() == maxLength) {
                return false;
            }
            line += static_cast<char>(c);
        }
    }

    HttpInput& input;
    std::ostream& out;
    const std::uint64_t limit;
    const std::chrono::milliseconds stepTimeout;
    LowSpeedRule pace;
    std::uint64_t received = 0; // framing included
    std::uint64_t written = 0;
    std::uint64_t lastRead = 0;
    char buffer[COPY_BLOCK];
};

HttpBodyReader::HttpBodyReader(HttpInput& input, const Poco::Net::HTTPResponse& response,
                               std::chrono::milliseconds stepTimeout, std::chrono::milliseconds lowSpeedWindow)
    : input(input),
      response(response),
      stepTimeout(stepTimeout),
      lowSpeedWindow(lowSpeedWindow) {}

HttpBodyReader::Result HttpBodyReader::copyTo(std::ostream& out, std::uint64_t limit) {
    Copy copy(input, out, limit, stepTimeout, lowSpeedWindow);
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
