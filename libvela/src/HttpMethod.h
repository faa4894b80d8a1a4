#pragma once

#include "ReturnCode.h"
#include "VelaExport.h"

#include <iosfwd>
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

/// HTTP and HTTPS requests over the network library's sessions (made by its
/// default session factory, so the process-wide proxy applies). Stateless;
/// any thread. Credentials and every header follow redirects, also to
/// other hosts.
class VELA_API HttpMethod {
public:
    /// Sends `request` (no body) on `session`, answers one authentication
    /// challenge per hop with `credentials` (unless both user and password are
    /// empty) and follows up to `maxRedirects` redirects (303 turns the method
    /// into GET). On return `session` holds the last hop's session (it may have
    /// been replaced) and `response` the last response; the returned body
    /// stream belongs to `session`. Throws the network library's exceptions,
    /// Poco::NotFoundException for a redirect without Location.
    static std::istream& performRequest(std::unique_ptr<Poco::Net::HTTPClientSession>& session,
                                        const Poco::Net::HTTPRequest& request,
                                        Poco::Net::HTTPCredentials& credentials,
                                        std::unique_ptr<Poco::Net::HTTPResponse>& response, int maxRedirects);

    /// Downloads `uri` into `out`, following up to 10 redirects. OK only for a
    /// final 200 whose whole body arrived; E_NOTFOUND for 404, E_IO for any
    /// other status or failure. Never throws.
    static ReturnCode get(const Poco::URI& uri, std::ostream& out, const std::map<std::string, std::string>& headers);
    static ReturnCode get(const Poco::URI& uri, std::ostream& out);

    /// Uploads all of `in` to `uri` with PUT; `length` 0 means unknown (the body
    /// is sent chunked). OK for any 2xx status, E_IO otherwise. No redirects,
    /// no authentication. Never throws.
    static ReturnCode put(const Poco::URI& uri, const std::string& contentType, std::istream& in, unsigned int length,
                          const std::map<std::string, std::string>& headers);
    static ReturnCode put(const Poco::URI& uri, const std::string& contentType, std::istream& in);
};

} // namespace vela
