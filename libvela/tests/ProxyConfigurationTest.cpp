// ctest-labels: portable
#include "Exception.h"
#include "ProxyConfiguration.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

using vela::ProxyConfiguration;
using ProxyConfig = Poco::Net::HTTPClientSession::ProxyConfig;

namespace {

class ProxyConfigurationTest : public ::testing::Test {
protected:
    void TearDown() override { ProxyConfiguration::clearGlobalHttpProxy(); }

    static std::shared_ptr<ProxyConfiguration> install(const std::string& noProxy, const std::string& user = "",
                                                       const std::string& password = "") {
        ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", 3128, noProxy, user, password);
        return ProxyConfiguration::getGlobalHttpProxy();
    }
};

TEST_F(ProxyConfigurationTest, BypassListBecomesOneAnchoredAlternation) {
    static const struct {
        const char* noProxy;
        const char* pattern;
    } cases[] = {
        {"localhost,.lan,192.168.", "(localhost|.*\\.lan|192\\.168\\..*)$"},
        {",,.lan,", "(.*\\.lan)$"},
        {".lan", "(.*\\.lan)$"},
        {"", "()$"},
        {"example.com", "(example\\.com)$"},
        {" spaced", "( spaced)$"}, // entries are not trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noProxy);
        auto proxy = install(c.noProxy);
        ASSERT_TRUE(proxy);
        EXPECT_EQ(c.pattern, proxy->bypassPattern);
        EXPECT_TRUE(proxy->hasBypass);
        EXPECT_EQ(c.pattern, Poco::Net::HTTPClientSession::getGlobalProxyConfig().nonProxyHosts);
    }
}

TEST_F(ProxyConfigurationTest, BypassMatchesWholeHostNamesIgnoringCase) {
    auto proxy = install("localhost,.lan,192.168.,example.com");
    static const struct {
        const char* host;
        bool bypassed;
    } cases[] = {
        {"localhost", true},     {"LOCALHOST", true},       {"MEDIA.LAN", true},           {"media.lan", true},
        {"192.168.1.20", true},  {"example.com", true},     {"www.example.com", false},    {"lan", false},
        {"10.192.168.1", false}, {"localhost.evil", false}, {"portal.example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.bypassed, proxy->bypassRegex->match(c.host));
    }
    // An empty list bypasses no real host.
    EXPECT_FALSE(install("")->bypassRegex->match("localhost"));
}

TEST_F(ProxyConfigurationTest, UrlCarriesEncodedCredentials) {
    static const struct {
        const char* user;
        const char* password;
        const char* url;
    } cases[] = {
        {"", "", "http://127.0.0.1:3128/"},
        {"", "secret", "http://127.0.0.1:3128/"},
        {"user", "", "http://user@127.0.0.1:3128/"},
        {"user", "pass", "http://user:pass@127.0.0.1:3128/"},
        {"a@b", "p:w/%", "http://a%40b:p%3Aw%2F%25@127.0.0.1:3128/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + std::string(" / ") + c.password);
        auto proxy = install("", c.user, c.password);
        EXPECT_EQ(c.url, proxy->url);
        // The network library gets the credentials as they are.
        EXPECT_EQ(c.user, Poco::Net::HTTPClientSession::getGlobalProxyConfig().username);
        EXPECT_EQ(c.password, Poco::Net::HTTPClientSession::getGlobalProxyConfig().password);
    }
}

TEST_F(ProxyConfigurationTest, InstallsAndClearsTheLibraryDefault) {
    auto proxy = install("localhost", "u", "p");
    const ProxyConfig& config = Poco::Net::HTTPClientSession::getGlobalProxyConfig();
    EXPECT_EQ("127.0.0.1", config.host);
    EXPECT_EQ(3128, config.port);
    EXPECT_EQ("(localhost)$", config.nonProxyHosts);
    EXPECT_EQ(Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC, config.authMethod);
    EXPECT_EQ(ProxyConfiguration::HTTP, proxy->type);
    EXPECT_EQ(3128, proxy->port);

    // A new session takes the process-wide proxy.
    Poco::Net::HTTPClientSession session("example.org", 80);
    EXPECT_EQ("127.0.0.1", session.getProxyHost());

    ProxyConfiguration::clearGlobalHttpProxy();
    EXPECT_FALSE(ProxyConfiguration::getGlobalHttpProxy());
    EXPECT_EQ("", Poco::Net::HTTPClientSession::getGlobalProxyConfig().host);
    EXPECT_EQ("", Poco::Net::HTTPClientSession::getGlobalProxyConfig().nonProxyHosts);
    // Holders of a copy keep theirs.
    EXPECT_EQ("(localhost)$", proxy->bypassPattern);
}

TEST_F(ProxyConfigurationTest, InvalidBypassListChangesNothing) {
    auto before = install(".lan", "u", "p");
    EXPECT_THROW(ProxyConfiguration::setGlobalHttpProxy("10.0.0.1", 8080, "*.lan", "x", "y"), Poco::Exception);
    EXPECT_EQ(before, ProxyConfiguration::getGlobalHttpProxy());
    const ProxyConfig& config = Poco::Net::HTTPClientSession::getGlobalProxyConfig();
    EXPECT_EQ("127.0.0.1", config.host);
    EXPECT_EQ("(.*\\.lan)$", config.nonProxyHosts);
    EXPECT_EQ("u", config.username);
}

TEST_F(ProxyConfigurationTest, ConstructorRefusesBadInput) {
    EXPECT_THROW(ProxyConfiguration(static_cast<ProxyConfiguration::Type>(1), "h", 1, "", "", ""),
                 vela::UnsupportedException);
    EXPECT_THROW(ProxyConfiguration(ProxyConfiguration::HTTP, "h", 1, "(", "", ""), Poco::Exception);
    ProxyConfiguration noBypass(ProxyConfiguration::HTTP, "proxy.lan", 8080, "", "", "");
    EXPECT_FALSE(noBypass.hasBypass);
    EXPECT_EQ("http://proxy.lan:8080/", noBypass.url);
}

} // namespace
