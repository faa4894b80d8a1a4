#pragma once

#include <cstdint>
#include <iosfwd>

namespace Poco::Net {
class HTTPClientSession;
class HTTPResponse;
} // namespace Poco::Net

namespace vela {

/// Copies the body of a response just received on a session, reading the
/// session itself rather than the network library's body stream: that stream
/// reads a cut chunked body like a whole one and ignores bytes past the
/// Content-Length. Its reads honour the session's receive timeout and a
/// low-speed rule: less than 1 KiB in 30 s ends the copy.
class HttpBodyReader {
public:
    enum class Result {
        COMPLETE,
        INCOMPLETE, ///< cut off, or malformed chunking
        TOO_LONG,   ///< past the limit, or past the Content-Length
        TOO_SLOW,   ///< the low-speed rule or the receive timeout fired
        WRITE_FAILED,
    };

    HttpBodyReader(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPResponse& response);

    /// Copies at most `limit` bytes into `out`; what was written stays when
    /// the copy fails. Throws the network library's other exceptions.
    Result copyTo(std::ostream& out, std::uint64_t limit);

private:
    class Copy;

    Poco::Net::HTTPClientSession& session;
    const Poco::Net::HTTPResponse& response;
};

} // namespace vela
