#pragma once

#include "LowSpeedRule.h"
#include "VelaExport.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace Poco::Net {
class HTTPResponse;
} // namespace Poco::Net

namespace vela {

class HttpInput;

/// Copies the body of a response whose head was just read from `input`,
/// rather than through the network library's body stream: that stream reads
/// a cut chunked body like a whole one and ignores bytes past the
/// Content-Length. Each read waits at most the step timeout, and the
/// low-speed rule applies (LowSpeedRule: less than 1 KiB in its window ends
/// the copy).
class VELA_API HttpBodyReader {
public:
    enum class Result {
        COMPLETE,
        INCOMPLETE, ///< cut off, or malformed chunking
        TOO_LONG,   ///< past the limit, or past the Content-Length
        TOO_SLOW,   ///< the low-speed rule or the receive timeout fired
        WRITE_FAILED,
    };

    HttpBodyReader(HttpInput& input, const Poco::Net::HTTPResponse& response, std::chrono::milliseconds stepTimeout,
                   std::chrono::milliseconds lowSpeedWindow = LowSpeedRule::WINDOW);

    /// Copies at most `limit` bytes into `out`; what was written stays when
    /// the copy fails. Throws the network library's other exceptions.
    Result copyTo(std::ostream& out, std::uint64_t limit);

private:
    class VELA_LOCAL Copy;

    HttpInput& input;
    const Poco::Net::HTTPResponse& response;
    const std::chrono::milliseconds stepTimeout;
    const std::chrono::milliseconds lowSpeedWindow;
};

} // namespace vela
