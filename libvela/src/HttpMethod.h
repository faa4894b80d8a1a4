#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace Poco {
class URI;
namespace Net {
class HTTPClientSession;
class HTTPCredentials;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace vela {

class HttpCut;

/// HTTP and HTTPS requests over the network library's sessions (made by its
/// default session factory, so the process-wide proxy applies). Stateless;
/// any thread. Every header follows redirects, but credentials (the
/// Authorization header, answers to challenges) stay with the first hop's
/// scheme, host and port.
class VELA_API HttpMethod {
public:
    /// No bound on a body: only for callers that pass it.
    static constexpr std::uint64_t NO_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();
    /// The bound when none is given: STRING_SINK_LIMIT for a sink that keeps
    /// the body in memory (a string stream), none for any other.
    static constexpr std::uint64_t DEFAULT_SIZE_LIMIT = NO_SIZE_LIMIT - 1;
    static constexpr std::uint64_t STRING_SINK_LIMIT = 64 * 1024 * 1024;
    static constexpr std::chrono::milliseconds DEFAULT_STEP_TIMEOUT{30000};

    /// Sends `request` (no body) on `session`, answers one authentication
    /// challenge per hop with `credentials` (unless both user and password are
    /// empty) and follows up to `maxRedirects` redirects (303 turns the method
    /// into GET). On return `session` holds the last hop's session (it may have
    /// been replaced) and `response` the last response; the returned body
    /// stream belongs to `session` (it is kept as the session's data). Each
    /// response's status line and header fields must come within the
    /// session's receive timeout; sessions of later hops get the timeout of
    /// the caller's session. A status the network library has no value for
    /// (512-599) reads as 500. Throws the network library's exceptions:
    /// Poco::TimeoutException, Poco::Net::MessageException for a head that is
    /// cut off, malformed or has a status outside 100-599,
    /// Poco::NotFoundException for a redirect without Location,
    /// Poco::URISyntaxException, before anything is sent on it, for a request
    /// target or a Location holding a control character.
    /// Each connection, plain or TLS (directly or through a proxy's tunnel),
    /// is made anew on a socket known to `cut` before the connect; the
    /// host's lookup (NameLookup, which a cut ends) and the connect to each
    /// of its addresses in turn, a proxy's answer and a TLS handshake must
    /// each come within the session's timeout (Poco::TimeoutException). While the body is read
    /// the last socket stays named to `cut`, until the caller releases it. A
    /// cut throws Poco::IOException (or what the shut-down socket gives).
    static std::istream& performRequest(std::unique_ptr<Poco::Net::HTTPClientSession>& session,
                                        const Poco::Net::HTTPRequest& request, Poco::Net::HTTPCredentials& credentials,
                                        std::unique_ptr<Poco::Net::HTTPResponse>& response, int maxRedirects,
                                        HttpCut* cut = nullptr);

    /// Downloads `uri` into `out`, following up to 10 redirects. OK only for a
    /// final 200 whose whole body arrived; E_NOTFOUND for 404; E_TIMEOUT when
    /// a step takes longer than `stepTimeout` or the body brings less than
    /// 1 KiB in 30 s; E_IO for a body cut off or longer than its
    /// Content-Length or `maxBodyBytes` (what was written stays), a malformed
    /// answer, any other status or failure; E_BADVAL, with nothing sent, for
    /// a URI holding a control character (hasControlCharacter). The steps:
    /// the connect, sending the request, the status line and header fields
    /// together, each read of the body. Every connection is made as
    /// performRequest makes it, on a socket known to `cut` when one is given:
    /// a cut from another thread ends the request at once with E_IO (what
    /// was written stays). Never throws.
    static ReturnCode get(const Poco::URI& uri, std::ostream& out, const std::map<std::string, std::string>& headers,
                          std::uint64_t maxBodyBytes = DEFAULT_SIZE_LIMIT,
                          std::chrono::milliseconds stepTimeout = DEFAULT_STEP_TIMEOUT, HttpCut* cut = nullptr);
    static ReturnCode get(const Poco::URI& uri, std::ostream& out);

    /// Uploads all of `in` to `uri` with PUT; `length` 0 means unknown (the body
    /// is sent chunked). OK for any 2xx status; E_BADVAL as for get; E_TIMEOUT
    /// when the connect takes longer than `stepTimeout`, or the answer's
    /// status line and header fields together do; E_IO when a write of the
    /// request does, and for any other failure. The connection and the cut
    /// are get's. No redirects, no authentication. Never throws.
    static ReturnCode put(const Poco::URI& uri, const std::string& contentType, std::istream& in, unsigned int length,
                          const std::map<std::string, std::string>& headers,
                          std::chrono::milliseconds stepTimeout = DEFAULT_STEP_TIMEOUT, HttpCut* cut = nullptr);
    static ReturnCode put(const Poco::URI& uri, const std::string& contentType, std::istream& in);
};

} // namespace vela
