#pragma once

#include "VelaExport.h"

#include <memory>
#include <string>

namespace Poco {
class RegularExpression;
}

namespace vela {

/// The process-wide HTTP proxy: where it is, who we are to it, and which
/// host names bypass it. Readers take a copy through getGlobalHttpProxy()
/// and keep it as long as they need; the fields never change after creation.
class VELA_API ProxyConfiguration {
public:
    enum Type { HTTP = 0 };

    /// Throws vela::UnsupportedException for a type other than HTTP and the
    /// regular-expression library's exception for an invalid pattern.
    ProxyConfiguration(Type type, std::string host, unsigned short port, const std::string& bypassPattern,
                       std::string user, std::string password);
    ~ProxyConfiguration();

    /// Installs the proxy for every HTTP session created afterwards.
    /// `noProxy` is a comma-separated list of host names: ".lan" matches any
    /// name ending in ".lan", "192.168." any name starting with it.
    /// Throws (and changes nothing) when the list makes no valid expression.
    static void setGlobalHttpProxy(const std::string& host, unsigned short port, const std::string& noProxy,
                                   const std::string& user, const std::string& password);
    /// The installed configuration, empty when there is none.
    static std::shared_ptr<ProxyConfiguration> getGlobalHttpProxy();
    /// Sessions created afterwards go direct.
    static void clearGlobalHttpProxy();

    Type type;
    std::string host;
    unsigned short port;
    bool hasBypass;
    std::string user;
    std::string password;
    /// "http://[user[:password]@]host:port/", user and password percent-encoded.
    std::string url;
    std::string bypassPattern;
    /// Caseless, anchored; match() must cover the whole host name.
    std::shared_ptr<Poco::RegularExpression> bypassRegex;
};

} // namespace vela
