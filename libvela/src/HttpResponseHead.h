#pragma once

#include "HttpInput.h"

#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPResponse;
} // namespace Poco::Net

namespace vela {

/// Status line and header fields of a response, read by our own parser: the
/// network library's takes a head cut off inside a field for a whole one,
/// keeps any status number in an enum that cannot hold it and knows no
/// deadline for the head as a whole.
struct HttpResponseHead {
    static constexpr std::size_t MAX_HEAD_BYTES = 65536;
    static constexpr std::size_t MAX_FIELDS = 100;
    static constexpr std::size_t MAX_NAME_LENGTH = 256;
    static constexpr std::size_t MAX_VALUE_LENGTH = 8192;

    std::string version;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;

    /// Reads the next head from `input`, skipping interim (1xx but 101)
    /// heads; all of it must have come by `deadline`. Throws
    /// Poco::Net::NoMessageException when the stream ends before the first
    /// byte, Poco::Net::MessageException for a head that is cut off, larger
    /// than the limits above or malformed, or has a status outside 100-599,
    /// and Poco::TimeoutException when the deadline passes.
    static HttpResponseHead read(HttpInput& input, HttpInput::Clock::time_point deadline);

    /// Copies the head into `response`. The network library has no value for
    /// the statuses 512-599: they read as 500 there.
    void fill(Poco::Net::HTTPResponse& response) const;
};

} // namespace vela
