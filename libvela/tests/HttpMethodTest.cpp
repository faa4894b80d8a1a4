// ctest-timeout: 300
#include "CannedResponder.h"
#include "Eventually.h"
#include "HttpCut.h"
#include "HttpMethod.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "ProxyConfiguration.h"
#include "ReturnCodePrinter.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "TestSelection.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <sstream>

using vela::HttpMethod;
using vela::ReturnCode;
using vela::test::readTextFile;

namespace {

// TLS trusting the test CA, and the library's session makers. The program
// runs other files' tests too: only this file's get them.
class HttpEnvironment : public ::testing::Environment {
public:
    // The order matters: initializeSSL comes before the client context is made, and the directory
    // exists before the certificates are written into it. If none of the selected tests come from
    // this file, the method returns before touching Poco's global state or creating files.
    void SetUp() override {
        // The answer is kept in a member because TearDown must take the same branch: what was set
        // up here is undone there exactly when this was true.
        ours = vela::test::runsTestsOf(__FILE__);
        if (!ours) {
            return;
        }
        Poco::Net::initializeSSL();
        vela::initializeCoreLib();
        dir = std::make_unique<vela::test::TestDirectory>();
        certs = std::make_unique<vela::test::TestCertificates>(dir->path());
        // The test CA is passed as the CA location, so a certificate it signed verifies like one
        // from a public authority. The key and certificate arguments are empty because the client
        // presents no certificate of its own.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::CLIENT_USE, "", "", certs->caCertificate, Poco::Net::Context::VERIFY_RELAXED);
        // The handler turns down a certificate that fails verification instead of asking on the
        // console. Its false argument makes it handle errors on the client side.
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
        // The handler and context become SSLManager's client defaults, which sessions made through
        // the factory use without being given a context. The first argument is null because no
        // private key needs a passphrase.
        Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
    }
    // The session makers are unregistered before uninitializeSSL, so the factory cannot create an
    // HTTPS session once the SSL support is gone. The two static pointers stay filled until the
    // program exits.
    void TearDown() override {
        if (!ours) {
            return;
        }
        Poco::Net::HTTPSSessionInstantiator::unregisterInstantiator();
        Poco::Net::HTTPSessionInstantiator::unregisterInstantiator();
        Poco::Net::uninitializeSSL();
    }

    // These are static because the environment object is handed to gtest; the fixtures reach the
    // certificates through the class name, as HttpMethodTest::SetUp does for nginx. Both are null
    // when SetUp returned early.
    static std::unique_ptr<vela::test::TestDirectory> dir;
    static std::unique_ptr<vela::test::TestCertificates> certs;

private:
    bool ours = false;
};
// Static objects of one source file are destroyed in reverse order of definition, so certs goes
// before dir, the directory its files were written to.
std::unique_ptr<vela::test::TestDirectory> HttpEnvironment::dir;
std::unique_ptr<vela::test::TestCertificates> HttpEnvironment::certs;
// The call has to run before RUN_ALL_TESTS, which the initializer of a namespace-scope variable
// achieves without touching main. gtest owns the object and deletes it; the pointer is there to
// hold the result and must not be deleted.
const auto* const httpEnvironment = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

// The tests compare digests instead of contents, so a mismatch prints two 64-character hex strings
// rather than megabytes of random bytes.
std::string sha256(const std::string& data) {
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(data);
    return Poco::Crypto::DigestEngine::digestToHex(engine.digest());
}

// `size` bytes from `head -c`, written to `path`; returns them.
std::string makeFile(const std::string& path, std::size_t size) {
    if (vela::test::runProgram({"/usr/bin/head", "-c", std::to_string(size), "/dev/urandom"}, path) != 0) {
        // This throws instead of using an ASSERT macro, because those need a function returning
        // void. gtest reports the exception as a failure of the test that called the function.
        throw std::runtime_error("head -c failed");
    }
    return readTextFile(path);
}

// The comparison is ReturnCode's own ==. Wrapped in EXPECT_TRUE it yields just true or false,
// which is why several callers append rc.text or the log dump to the failure message.
bool is(const ReturnCode& expected, const ReturnCode& actual) {
    return expected == actual;
}

// The markers @DIR@ and @HTTPS_PORT@ are still in the returned text when it goes to startNginx;
// the routes work only once real values stand in their place.
std::string nginxDirectives() {
    // With absolute_redirect off, a Location written as a bare path is sent that way, so the
    // client has to resolve it against the current server. /basic-big/ replaces the short 401 page
    // with the 1 MiB file. /long-redirect turns its own 404 into a 302 whose body is
    // long-redirect-body.bin; the Location header comes from the block serving that file.
    std::string text = R"(
    absolute_redirect off;
    location = /host { return 200 "$http_host"; }
    location = /method { return 200 "$request_method"; }
    location = /header { return 200 "$http_x_vela_test"; }
    location = /nocontent { return 204; }
    location = /chain/0 { alias @DIR@/www/data.bin; }
    location = /see-other { return 303 /method; }
    location = /temporary { return 307 /method; }
    location = /permanent { return 308 /method; }
    location = /relative-host { return 302 /host; }
    location = /to-other-port { return 302 https://127.0.0.1:@HTTPS_PORT@/host; }
    location = /to-https { return 301 https://127.0.0.1:@HTTPS_PORT@/data.bin; }
    location /basic/ { auth_basic "vela"; auth_basic_user_file @DIR@/htpasswd; }
    location /basic-big/ { auth_basic "vela"; auth_basic_user_file @DIR@/htpasswd; error_page 401 /big401.bin; }
    location = /long-redirect { error_page 404 =302 /long-redirect-body.bin; return 404; }
    location = /long-redirect-body.bin { add_header Location /host always; }
    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 64m; }
)";
    // Each step redirects to the next lower number until /chain/0 serves data.bin, so entering at
    // /chain/n costs n redirects: /chain/10 needs ten, /chain/11 eleven.
    for (int i = 1; i <= 11; ++i) {
        text +=
            "    location = /chain/" + std::to_string(i) + " { return 301 /chain/" + std::to_string(i - 1) + "; }\n";
    }
    return text;
}

class HttpMethodTest : public ::testing::Test {
protected:
    // All files nginx serves or reads are written first and the server is started last. The sizes
    // differ widely: 3,000,017 bytes for data.bin, 70,000 for the protected file and 1 MiB for the
    // long 401 body.
    void SetUp() override {
        dir.makeDirectory("www/basic");
        dir.makeDirectory("www/basic-big");
        // The directory is writable for everyone, because nginx stores uploads there and its
        // worker may run under another account than the test.
        dir.makeDirectory("www/dav", 0777);
        data = makeFile(dir.file("www/data.bin"), 3 * 1000 * 1000 + 17);
        secret = makeFile(dir.file("www/basic/secret.bin"), 70000);
        makeFile(dir.file("www/basic-big/secret.bin"), 1000);
        bigSecret = readTextFile(dir.file("www/basic-big/secret.bin"));
        makeFile(dir.file("www/big401.bin"), 1024 * 1024);
        makeFile(dir.file("www/long-redirect-body.bin"), 300000);
        vela::test::writeTextFile(dir.file("www/index.html"), "the index");
        // -apr1 produces the Apache MD5 form of a password hash, which nginx accepts in an
        // auth_basic_user_file. The password has to match the "pass" the authentication tests
        // send.
        std::vector<std::string> passwd = {"/usr/bin/openssl", "passwd", "-apr1", "pass"};
        const std::string hash = dir.file("hash.txt");
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use the
        // nginx pointer, which would still be null.
        ASSERT_EQ(0, vela::test::runProgram(passwd, hash));
        // The line is the user name, a colon and the hash. The line end comes from openssl's own
        // output, which was saved with the hash.
        vela::test::writeTextFile(dir.file("htpasswd"), "user:" + readTextFile(hash));
        nginx = vela::test::startNginx(dir, *HttpEnvironment::certs, nginxDirectives());
    }

    // Port 0 is the plain listener and port 1 the TLS one. The host can be changed so that the
    // same server is reached as "localhost", which the proxy bypass test needs.
    std::string http(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(nginx->port(0)) + path;
    }
    std::string https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(nginx->port(1)) + path;
    }

    // The body is replaced whatever the outcome, so after a failure it holds just what get wrote
    // before giving up, and no text from an earlier call survives in it.
    static ReturnCode get(const std::string& uri, std::string& body,
                          const std::map<std::string, std::string>& headers = {}) {
        std::ostringstream out;
        const ReturnCode rc = HttpMethod::get(Poco::URI(uri), out, headers);
        body = out.str();
        return rc;
    }

    struct Answer {
        int status = 0;
        std::string body;
    };

    // performRequest on a fresh keep-alive session (where a body left unread
    // would be taken for the next response), reading the whole final body.
    static Answer perform(const std::string& uri, const std::string& method, const std::string& user = "",
                          const std::string& password = "") {
        const Poco::URI target(uri);
        // The session is passed on as a unique_ptr because performRequest may have to put another
        // one in its place, for instance when a redirect leads from HTTP to HTTPS. It lives here,
        // together with the response, so that both outlast the stream that performRequest returns.
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
        session->setKeepAlive(true);
        Poco::Net::HTTPRequest request(method, target.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPCredentials credentials(user, password);
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        // The last argument is the number of redirects that may be followed: with 10, /chain/10
        // still reaches its file.
        std::istream& body = HttpMethod::performRequest(session, request, credentials, response, 10);
        Answer answer;
        answer.status = response->getStatus();
        // The body has to be copied before the function returns, because the stream belongs to
        // objects that are destroyed with this scope.
        Poco::StreamCopier::copyToString(body, answer.body);
        return answer;
    }

    // nginx writes its access log after the answer: wait for `expected`.
    int accessLogCount(const std::string& fragment, int expected) const {
        // The wait ends at the first count that reaches `expected`, or after one second. Counting
        // again afterwards, instead of returning `expected`, lets the caller's EXPECT_EQ notice
        // both missing and surplus entries.
        vela::test::eventually([&] { return accessLogCount(fragment) >= expected; }, std::chrono::seconds(1));
        return accessLogCount(fragment);
    }

    int accessLogCount(const std::string& fragment) const {
        const std::string text = readTextFile(dir.file("nginx-access.log"));
        int count = 0;
        // The search resumes one character after each hit, not after the whole fragment, so
        // overlapping matches would count separately.
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
            ++count;
        }
        return count;
    }

    // Being a fixture member, the capture starts before SetUp and spans the whole test. Checks
    // that the "http" logger stayed silent therefore cover every call the test made.
    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
    std::string data;
    std::string secret;
    std::string bigSecret;
    // It is declared after dir, so the server's handle is destroyed before the directory the
    // server works in.
    std::unique_ptr<vela::test::PeerProcess> nginx;
};

// The same file is fetched over both listeners; the TLS half works because HttpEnvironment made
// the test CA trusted. /header echoes the X-Vela-Test request header, so its body shows that get
// passed on the caller's header unchanged.
TEST_F(HttpMethodTest, GetDownloadsPlainAndSecure) {
    std::string body;
    ASSERT_TRUE(is(ReturnCode::OK, get(http("/data.bin"), body)));
    EXPECT_EQ(sha256(data), sha256(body));
    ASSERT_TRUE(is(ReturnCode::OK, get(https("/data.bin"), body)));
    EXPECT_EQ(sha256(data), sha256(body));

    ASSERT_TRUE(is(ReturnCode::OK, get(http("/header"), body, {{"X-Vela-Test", "from the caller"}})));
    EXPECT_EQ("from the caller", body);
    // Without a path the request goes to "/".
    ASSERT_TRUE(is(ReturnCode::OK, get(http(""), body)));
    EXPECT_EQ("the index", body);
    EXPECT_EQ("the index", perform(http(""), "GET").body);
}

// A 404 has a return code of its own, E_NOTFOUND, while another status such as 204 becomes E_IO
// although HTTP counts it as success. The 404 page is not written to the output, and each refusal
// is logged once as a warning.
TEST_F(HttpMethodTest, GetCountsOnlyTwoHundredAsSuccess) {
    std::string body = "untouched";
    std::ostringstream out;
    EXPECT_TRUE(is(ReturnCode::E_NOTFOUND, HttpMethod::get(Poco::URI(http("/missing")), out)));
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(is(ReturnCode::E_IO, get(http("/nocontent"), body)));
    EXPECT_EQ(1, log.count("GET '" + http("/missing") + "' --> STATUS 404", Poco::Message::PRIO_WARNING)) << log.dump();
    EXPECT_EQ(1, log.count("GET '" + http("/nocontent") + "' --> STATUS 204", Poco::Message::PRIO_WARNING));
    // Lines from other sources are skipped. For those that start as get's do, the logger name is
    // checked, since other tests filter on "http" and would pass for the wrong reason if it
    // changed.
    for (const auto& text : log.records()) {
        if (text.text.find("GET '") == 0) {
            EXPECT_EQ("http", text.logger);
        }
    }
}

// Starting at /chain/11, ten redirects lead to /chain/1, whose 301 would be the eleventh. It is
// not followed and becomes the final status, hence E_IO. The log line still names the URI the
// caller asked for, not /chain/1.
TEST_F(HttpMethodTest, GetFollowsTenRedirectsButNotEleven) {
    std::string body;
    ASSERT_TRUE(is(ReturnCode::OK, get(http("/chain/10"), body)));
    EXPECT_EQ(sha256(data), sha256(body));
    EXPECT_TRUE(is(ReturnCode::E_IO, get(http("/chain/11"), body)));
    EXPECT_EQ(1, log.count("GET '" + http("/chain/11") + "' --> STATUS 301")) << log.dump();

    // On one kept session: every redirect body is read before the next request.
    const Answer answer = perform(http("/chain/10"), "GET");
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(sha256(data), sha256(answer.body));
}

TEST_F(HttpMethodTest, RedirectsCarryTheRightHost) {
    // /host answers with the Host header it received, so the body tells which host and port the
    // client wrote on the last hop. The flag selects the port expected there: the TLS listener's
    // if the redirect crossed over, otherwise the plain one's.
    static const struct {
        const char* path;
        bool toHttps;
    } cases[] = {
        {"/relative-host", false}, // same server: the Host stays
        {"/to-other-port", true},  // absolute: host and non-default port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body;
        ASSERT_TRUE(is(ReturnCode::OK, get(http(c.path), body)));
        EXPECT_EQ("127.0.0.1:" + std::to_string(nginx->port(c.toHttps ? 1 : 0)), body);
    }
}

// A plain session cannot speak TLS, so the redirect works only if a new session of the other kind
// takes over. The digest shows that the whole file came through it.
TEST_F(HttpMethodTest, RedirectFromHttpToHttpsSwitchesTheSession) {
    std::string body;
    ASSERT_TRUE(is(ReturnCode::OK, get(http("/to-https"), body)));
    EXPECT_EQ(sha256(data), sha256(body));
}

// /method answers with the request method it saw. A 303 asks for the result to be fetched with
// GET, whereas 307 and 308 require the method to stay, so a POST has to arrive as a POST again.
TEST_F(HttpMethodTest, SeeOtherTurnsPostIntoGetOtherRedirectsKeepTheMethod) {
    static const struct {
        const char* path;
        const char* method;
    } cases[] = {
        {"/see-other", "GET"},
        {"/temporary", "POST"},
        {"/permanent", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The POST is made without a body or a length, so what is tested is the method on the
        // second hop and not the resending of data.
        const Answer answer = perform(http(c.path), Poco::Net::HTTPRequest::HTTP_POST);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ(c.method, answer.body);
    }
}

// The first request goes out without credentials and is refused; the repeat with them succeeds.
// With the right password that leaves one 401 line in the access log.
TEST_F(HttpMethodTest, BasicAuthenticationAnswersOneChallenge) {
    Answer answer = perform(http("/basic/secret.bin"), "GET", "user", "pass");
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(sha256(secret), sha256(answer.body));
    EXPECT_EQ(1, accessLogCount("\"GET /basic/secret.bin HTTP/1.1\" 401", 1));

    answer = perform(http("/basic/secret.bin"), "GET", "user", "wrong");
    EXPECT_EQ(401, answer.status);
    // The wrong password adds two more 401 lines, one for the bare request and one for the
    // answered challenge, which makes 1 + 2 = 3. A higher count would mean that the client keeps
    // retrying refused credentials.
    EXPECT_EQ(3, accessLogCount("\"GET /basic/secret.bin HTTP/1.1\" 401", 3));

    // No credentials: the challenge is the answer.
    answer = perform(http("/basic/secret.bin"), "GET");
    EXPECT_EQ(401, answer.status);
}

// A 401 or 30x body longer than what is skipped must not be read as the
// answer to the next request on the kept session.
TEST_F(HttpMethodTest, LongUnreadBodiesDoNotSpoilTheNextRequest) {
    // The array is not static, unlike in the neighbouring tests, because two expected bodies
    // depend on this test's own server and files: the random secret and nginx's port.
    const struct {
        const char* path;
        const char* user;
        const char* password;
        std::string body;
    } cases[] = {
        {"/basic-big/secret.bin", "user", "pass", bigSecret},                      // 1 MiB challenge body
        {"/long-redirect", "", "", "127.0.0.1:" + std::to_string(nginx->port(0))}, // 300000-byte 302 body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // perform keeps the connection alive, which is what creates the risk: leftover bytes of
        // the first body would be parsed as the head of the second response.
        const Answer answer = perform(http(c.path), "GET", c.user, c.password);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ(sha256(c.body), sha256(answer.body));
    }
}

// The rows build on each other. The first creates 200000.bin, the second and third overwrite it
// with 1000 and 300000 bytes, and the last creates 5.bin, so their order must stay.
TEST_F(HttpMethodTest, PutStoresNewAndOverwrittenFiles) {
    static const struct {
        const char* name;
        std::size_t size;
        bool giveLength;
    } cases[] = {
        {"new (201), known length", 200000, true},
        {"overwrite (204), known length", 1000, true},
        {"overwrite, unknown length", 300000, false},
        {"new, unknown length", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name decides the target: one that starts with "new" gets a file named after
        // its size, any other goes to 200000.bin. Renaming a row can therefore change what it
        // tests.
        const bool isNew = std::string(c.name).find("new") == 0;
        const std::string target =
            isNew ? "/dav/sub/dir/" + std::to_string(c.size) + ".bin" : "/dav/sub/dir/200000.bin";
        const std::string content = makeFile(dir.file("upload.bin"), c.size);
        // The content is already in memory, and the next row reuses the same path for its own
        // upload.
        std::remove(dir.file("upload.bin").c_str());
        std::istringstream in(content);
        // Leaving out the length makes put send a stream whose size it does not know. The extra
        // header is passed in the other form, where the argument list reaches that far.
        const ReturnCode rc = c.giveLength ? HttpMethod::put(Poco::URI(http(target)), "application/octet-stream", in,
                                                             static_cast<unsigned>(c.size), {{"X-Vela-Test", "1"}})
                                           : HttpMethod::put(Poco::URI(http(target)), "application/octet-stream", in);
        EXPECT_TRUE(is(ReturnCode::OK, rc)) << rc.text << "\n" << log.dump();
        // The stored file is read straight from nginx's directory. For the row that shrinks 200000
        // bytes to 1000, the digest also shows that no old tail was left behind.
        EXPECT_EQ(sha256(content), sha256(readTextFile(dir.file("www" + target))));
    }
    // The fragment starts with the quote that closes the request line, so it matches the status
    // column and not a number elsewhere in the line. Two rows create a file (201) and two replace
    // one (204).
    EXPECT_EQ(2, accessLogCount("\" 201 ", 2));
    EXPECT_EQ(2, accessLogCount("\" 204 ", 2));
    EXPECT_TRUE(log.texts("http").empty()) << log.dump();
}

// PUT is enabled under /dav/ alone, so nginx answers 405 here. That becomes E_IO with one warning,
// whose wording is checked literally, "HTTP POST" included.
TEST_F(HttpMethodTest, PutRefusedByTheServerIsAnError) {
    std::istringstream in("refused");
    EXPECT_TRUE(is(ReturnCode::E_IO, HttpMethod::put(Poco::URI(http("/readonly/x.txt")), "text/plain", in, 7, {})));
    EXPECT_EQ(1, log.count("HTTP POST '" + http("/readonly/x.txt") + "' status is 405", Poco::Message::PRIO_WARNING))
        << log.dump();
}

TEST_F(HttpMethodTest, GetThroughTheGlobalProxyUnlessBypassed) {
    // The proxy setting is global and would leak into the tests that run later in the same
    // process. A destructor clears it even when a failed ASSERT leaves the test early.
    struct ProxyReset {
        ~ProxyReset() { vela::ProxyConfiguration::clearGlobalHttpProxy(); }
    } reset;
    vela::test::TestDirectory proxyDir;
    auto proxy = vela::test::startTinyproxy(proxyDir);
    vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(), "localhost", "", "");
    const std::string proxyLog = vela::test::tinyproxyLogPath(proxyDir.path());

    std::string body;
    ASSERT_TRUE(is(ReturnCode::OK, get(http("/data.bin"), body)));
    EXPECT_EQ(sha256(data), sha256(body));
    // A plain request reaches the proxy with the full URI in its request line, so finding that URI
    // in the log proves the path taken. The digest alone would match on a direct connection too.
    EXPECT_NE(std::string::npos, readTextFile(proxyLog).find("): GET " + http("/data.bin"))) << readTextFile(proxyLog);
    // TLS goes through a tunnel.
    ASSERT_TRUE(is(ReturnCode::OK, get(https("/data.bin"), body)));
    EXPECT_EQ(sha256(data), sha256(body));
    EXPECT_NE(std::string::npos, readTextFile(proxyLog).find("): CONNECT 127.0.0.1:" + std::to_string(nginx->port(1))))
        << readTextFile(proxyLog);

    ASSERT_TRUE(is(ReturnCode::OK, get(http("/data.bin", "localhost"), body)));
    EXPECT_EQ(sha256(data), sha256(body));
    // The download succeeded and the proxy never saw the name, so the request went directly. This
    // relies on the earlier requests in this test having used 127.0.0.1.
    EXPECT_EQ(std::string::npos, readTextFile(proxyLog).find("localhost")) << readTextFile(proxyLog);
}

// Each password is tried with both schemes, because the credentials travel differently: with the
// request itself for HTTP, with the CONNECT that opens the tunnel for HTTPS. A refusal by the
// proxy has to surface as E_IO either way.
TEST_F(HttpMethodTest, ProxyCredentials) {
    struct ProxyReset {
        ~ProxyReset() { vela::ProxyConfiguration::clearGlobalHttpProxy(); }
    } reset;
    vela::test::TestDirectory proxyDir;
    auto proxy = vela::test::startTinyproxy(proxyDir, "puser", "ppass");
    static const struct {
        const char* password;
        bool ok;
    } cases[] = {{"ppass", true}, {"wrong", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(), "", "puser", c.password);
        for (const std::string& uri : {http("/index.html"), https("/index.html")}) {
            SCOPED_TRACE(uri);
            std::string body;
            EXPECT_TRUE(is(c.ok ? ReturnCode::OK : ReturnCode::E_IO, get(uri, body)));
        }
    }
}

TEST_F(HttpMethodTest, FailuresBecomeIoErrors) {
    // The port comes from freePort, so nothing is expected to listen on it and the connection is
    // refused at once. The one-second bound below checks that the refusal is passed on without
    // waiting for a timeout.
    const std::string refused = "http://127.0.0.1:" + std::to_string(vela::test::freePort()) + "/x";
    const auto start = std::chrono::steady_clock::now();
    std::string body;
    EXPECT_TRUE(is(ReturnCode::E_IO, get(refused, body)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // The first URI has a scheme without a session maker, the second starts a TLS handshake with a
    // listener that speaks plain HTTP. Both must come back as a return code and not as an
    // exception, from get as well as from put.
    for (const std::string& uri : {"ftp://127.0.0.1:" + std::to_string(nginx->port(0)) + "/data.bin",
                                   // TLS against a plain listener
                                   "https://127.0.0.1:" + std::to_string(nginx->port(0)) + "/data.bin"}) {
        SCOPED_TRACE(uri);
        EXPECT_TRUE(is(ReturnCode::E_IO, get(uri, body)));
        std::istringstream in("x");
        EXPECT_TRUE(is(ReturnCode::E_IO, HttpMethod::put(Poco::URI(uri), "text/plain", in)));
    }
    // None of these failures yields an HTTP status, and none leaves a line in the "http" logger.
    EXPECT_TRUE(log.texts("http").empty()) << log.dump();
}

// URLs with control characters against a peer that logs the raw request: a
// CR LF must never end the request line early and add header fields.
class HttpControlCharacterTest : public ::testing::Test {
protected:
    void SetUp() override {
        vela::test::writeTextFile(dir.file("routes.json"),
                                  R"({"/fw": {"body": "fw"}, "/f%0D%0Aw": {"body": "fw"}, "/a%20b": {"body": "ab"},
                                      "/away": {"status": 302, "location": "/fw?a=\u0001"}})");
        server = vela::test::startRoutesServer(dir);
    }

    vela::test::TestDirectory dir;
    std::unique_ptr<vela::test::PeerProcess> server;
};

TEST_F(HttpControlCharacterTest, GetRefusesThemAndSendsEncodedTextAsWritten) {
    struct Case {
        const char* what;
        std::string authority; // before the port
        std::string rest;      // after the port
        ReturnCode expected;
        const char* requestLine; // the peer's first line; null: nothing may arrive
    };
    // Rows with a null request line must be refused before anything is sent. The NUL row passes
    // its length of 9 explicitly, because a literal converted without one would stop at the NUL
    // and test a harmless URI. The accepted rows show that text which is already encoded is
    // neither decoded nor encoded twice, while a raw blank becomes %20.
    const Case cases[] = {
        {"CR LF in the query", "127.0.0.1", "/fw?a=1\r\nX-Injected: t4\r\nX-Pad: x", ReturnCode::E_BADVAL, nullptr},
        {"CR LF and a version in the query", "127.0.0.1", "/fw?a=1 HTTP/1.0\r\nX-Injected: t4\r\nX-Pad: x",
         ReturnCode::E_BADVAL, nullptr},
        {"CR LF in the user info", "u\r\nX-Injected: t4@127.0.0.1", "/fw", ReturnCode::E_BADVAL, nullptr},
        {"CR LF in the host", "127.0.0.1\r\nX-Injected", "/fw", ReturnCode::E_BADVAL, nullptr},
        {"a tab in the query", "127.0.0.1", "/fw?a=1\tb", ReturnCode::E_BADVAL, nullptr},
        {"a NUL in the query", "127.0.0.1", std::string("/fw?a=1\0b", 9), ReturnCode::E_BADVAL, nullptr},
        {"DEL in the query", "127.0.0.1", "/fw?a=1\x7f", ReturnCode::E_BADVAL, nullptr},
        // A parsed URI holds its path decoded: a raw CR LF there cannot be
        // told from "%0D%0A", and both are sent encoded.
        {"CR LF in the path", "127.0.0.1", "/f\r\nw", ReturnCode::OK, "GET /f%0D%0Aw HTTP/1.1\r\n"},
        {"an encoded CR LF in the query", "127.0.0.1", "/fw?a=%0D%0AX-Injected:%20t4", ReturnCode::OK,
         "GET /fw?a=%0D%0AX-Injected:%20t4 HTTP/1.1\r\n"},
        {"an encoded CR LF in the path", "127.0.0.1", "/f%0D%0Aw", ReturnCode::OK, "GET /f%0D%0Aw HTTP/1.1\r\n"},
        {"a blank in the path", "127.0.0.1", "/a b", ReturnCode::OK, "GET /a%20b HTTP/1.1\r\n"},
        {"a blank in the query", "127.0.0.1", "/fw?a=1 2", ReturnCode::OK, "GET /fw?a=1%202 HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is emptied for each row, so the number of recorded heads belongs to this request
        // alone.
        vela::test::writeTextFile(dir.file("requests.log"), "");
        const Poco::URI uri("http://" + c.authority + ":" + std::to_string(server->port()) + c.rest);
        std::ostringstream body;
        EXPECT_EQ(c.expected,
                  HttpMethod::get(uri, body, {}, HttpMethod::DEFAULT_SIZE_LIMIT, std::chrono::milliseconds(2000)));
        const std::vector<std::string> heads = vela::test::routesRawRequests(dir);
        if (c.requestLine == nullptr) {
            // front() on an empty vector would be undefined, but gtest evaluates the streamed
            // message just when the expectation fails, and then there is at least one element.
            EXPECT_TRUE(heads.empty()) << heads.front();
            continue;
        }
        ASSERT_EQ(1u, heads.size());
        // This compares the first line with its line feed. If no line feed arrived, npos + 1 wraps
        // to 0 and the comparison is against an empty string, so the check fails cleanly.
        EXPECT_EQ(c.requestLine, heads.front().substr(0, heads.front().find('\n') + 1));
        // The leading line feed restricts the search to the start of a line. The row with the
        // encoded CR LF has "X-Injected" inside its request line, and that is allowed.
        EXPECT_EQ(std::string::npos, heads.front().find("\nX-Injected")) << heads.front();
    }
}

// The caller's own URI is fine here, so the result is E_IO and not the E_BADVAL given for a bad
// argument. The single recorded request is the one for /away; nothing was sent to the redirect's
// target.
TEST_F(HttpControlCharacterTest, ARedirectToOneIsNotFollowed) {
    std::ostringstream body;
    EXPECT_EQ(ReturnCode::E_IO,
              HttpMethod::get(Poco::URI("http://127.0.0.1:" + std::to_string(server->port()) + "/away"), body, {},
                              HttpMethod::DEFAULT_SIZE_LIMIT, std::chrono::milliseconds(2000)));
    EXPECT_EQ(1u, vela::test::routesRawRequests(dir).size());
}

// The request target is written by hand and never passes through Poco::URI, so performRequest has
// to check it itself. It throws before the request is sent, as the empty request log confirms.
TEST_F(HttpControlCharacterTest, PerformRequestSendsNoTargetWithOne) {
    const Poco::URI uri("http://127.0.0.1:" + std::to_string(server->port()) + "/fw");
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
    Poco::Net::HTTPRequest request("GET", "/fw?a=1\r\nX-Injected: t4", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPCredentials credentials;
    std::unique_ptr<Poco::Net::HTTPResponse> response;
    EXPECT_THROW(HttpMethod::performRequest(session, request, credentials, response, 10), Poco::URISyntaxException);
    EXPECT_TRUE(vela::test::routesRawRequests(dir).empty());
}

class HttpCannedAnswerTest : public ::testing::Test {
protected:
    // The address is the same for every canned answer apart from the port; the responder sends its
    // prepared bytes whatever path is asked for.
    static std::string uri(const vela::test::CannedResponder& responder) {
        return "http://127.0.0.1:" + std::to_string(responder.port()) + "/file";
    }
};

// The head promises 100 bytes, but 11 arrive before the connection ends. The client has to compare
// the two numbers, since the end of the stream looks the same in a complete answer without a
// length.
TEST_F(HttpCannedAnswerTest, CutOffBodyIsAnError) {
    vela::test::CannedResponder responder("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    std::ostringstream out;
    EXPECT_TRUE(is(ReturnCode::E_IO, HttpMethod::get(Poco::URI(uri(responder)), out)));
}

// Without a Content-Length or chunked encoding, the close of the connection marks the end of the
// body, so here it means success. It is the counterpart of the cut-off case above.
TEST_F(HttpCannedAnswerTest, CloseDelimitedBodyArrivesWhole) {
    std::string content(300000, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. Random bytes
    // also bring in NULs, line ends and 0xFF, on which text-minded reading would stumble.
    std::mt19937 random(7);
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    vela::test::CannedResponder responder("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content);
    std::ostringstream out;
    EXPECT_TRUE(is(ReturnCode::OK, HttpMethod::get(Poco::URI(uri(responder)), out)));
    EXPECT_EQ(sha256(content), sha256(out.str()));
}

TEST_F(HttpCannedAnswerTest, RedirectWithoutLocation) {
    vela::test::CannedResponder responder("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    std::ostringstream out;
    EXPECT_TRUE(is(ReturnCode::E_IO, HttpMethod::get(Poco::URI(uri(responder)), out)));

    const Poco::URI target(uri(responder));
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
    Poco::Net::HTTPRequest request("GET", "/file", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPCredentials credentials;
    std::unique_ptr<Poco::Net::HTTPResponse> response;
    // get turns the missing Location into E_IO, while performRequest lets the exception out to its
    // caller.
    EXPECT_THROW(HttpMethod::performRequest(session, request, credentials, response, 10), Poco::NotFoundException);
    // The caller's request is not changed.
    EXPECT_FALSE(request.has("Host"));
}

TEST_F(HttpCannedAnswerTest, ResponseHeadsAreReadWholeOrRefused) {
    // These are 101 fields, X-Field-0 to X-Field-100; the row that uses them adds Content-Length
    // as another. The lambda is called on the spot so that the string can be const.
    const std::string manyFields = [] {
        std::string text;
        for (int i = 0; i < 101; ++i) {
            text += "X-Field-" + std::to_string(i) + ": x\r\n";
        }
        return text;
    }();
    // Rows with an E_IO code expect an empty output, even where "ok" follows the head: nothing of
    // a refused response may reach the caller. Status 550 is in range and is logged as an ordinary
    // status, whereas 702 and 099 are rejected as bad responses, the latter read as the number 99.
    // For an empty answer no line is logged.
    const struct {
        const char* name;
        std::string answer;
        int code;
        const char* warning; ///< after "GET '<uri>' --> "; nullptr: no log line
        const char* body;
    } cases[] = {
        {"cut inside a header value", "HTTP/1.1 200 OK\r\nContent-Type: text/pl", ReturnCode::E_IO.code,
         "bad response: response head cut off", ""},
        {"no blank line after the fields", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", ReturnCode::E_IO.code,
         "bad response: response head cut off", ""},
        {"cut inside the status line", "HTTP/1.1 20", ReturnCode::E_IO.code, "bad response: response head cut off", ""},
        {"status above 599", "HTTP/1.1 702 Odd\r\nContent-Length: 2\r\n\r\nok", ReturnCode::E_IO.code,
         "bad response: status 702 out of range", ""},
        {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok", ReturnCode::E_IO.code,
         "bad response: status 99 out of range", ""},
        {"negative status", "HTTP/1.1 -8 Odd\r\nContent-Length: 2\r\n\r\nok", ReturnCode::E_IO.code,
         "bad response: malformed status line", ""},
        {"status without a version", "200 OK\r\nContent-Length: 2\r\n\r\nok", ReturnCode::E_IO.code,
         "bad response: malformed status line", ""},
        // A status the network library has no name for is still a status.
        {"status 550", "HTTP/1.1 550 Odd\r\nContent-Length: 2\r\n\r\nok", ReturnCode::E_IO.code, "STATUS 550", ""},
        {"too many fields", "HTTP/1.1 200 OK\r\n" + manyFields + "Content-Length: 2\r\n\r\nok", ReturnCode::E_IO.code,
         "bad response: too many header fields", ""},
        {"field value too long", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(8193, 'v') + "\r\n\r\nok",
         ReturnCode::E_IO.code, "bad response: header field value too long", ""},
        {"head too large", "HTTP/1.1 200 OK\r\n" + std::string(70000, ' ') + "\r\n\r\nok", ReturnCode::E_IO.code,
         "bad response: response head too large", ""},
        {"nothing at all", "", ReturnCode::E_IO.code, nullptr, ""},
        // What servers send and the parser must take.
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         ReturnCode::OK.code, nullptr, "ok"},
        {"shoutcast status line", "ICY 200 OK\r\nicy-name: x\r\n\r\nstream", ReturnCode::OK.code, nullptr, "stream"},
        {"bare line feeds, folded field", "HTTP/1.0 200 OK\nX-Folded: a\n b\nContent-Length: 2\n\nok",
         ReturnCode::OK.code, nullptr, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per row keeps the lines of earlier rows out of the counts and out of the
        // check for silence.
        vela::test::LogCapture log;
        vela::test::CannedResponder responder(c.answer);
        std::ostringstream out;
        const ReturnCode rc = HttpMethod::get(Poco::URI(uri(responder)), out);
        EXPECT_EQ(c.code, rc.code) << rc.text;
        EXPECT_EQ(c.body, out.str());
        if (c.warning) {
            EXPECT_EQ(1, log.count("GET '" + uri(responder) + "' --> " + c.warning, Poco::Message::PRIO_WARNING))
                << log.dump();
        } else {
            EXPECT_TRUE(log.texts("http").empty()) << log.dump();
        }
    }
}

// The network library's status enum holds nothing above 511: such a status
// reaches performRequest's caller as 500, never as a value the enum lacks.
TEST_F(HttpCannedAnswerTest, PerformRequestGivesStatusesTheLibraryHasNoNameFor) {
    // An enum whose highest enumerator is 511 can hold any value that fits in nine bits, 0 to 511.
    // So 299 passes through as it is, even without a name, while 550 would be outside that range
    // and is handed over as 500. 702 is no valid status at all and is refused.
    const struct {
        const char* statusLine;
        int status; ///< 0: refused
    } cases[] = {
        {"HTTP/1.1 299 Odd", 299},
        {"HTTP/1.1 511 Auth", 511},
        {"HTTP/1.1 550 Odd", 500},
        {"HTTP/1.1 702 Odd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine);
        vela::test::CannedResponder responder(std::string(c.statusLine) + "\r\nContent-Length: 2\r\n\r\nok");
        const Poco::URI target(uri(responder));
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
        Poco::Net::HTTPRequest request("GET", "/file", Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPCredentials credentials;
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        // After the exception there is no response or body to look at, so the row ends here.
        if (c.status == 0) {
            EXPECT_THROW(HttpMethod::performRequest(session, request, credentials, response, 10),
                         Poco::Net::MessageException);
            continue;
        }
        std::istream& body = HttpMethod::performRequest(session, request, credentials, response, 10);
        EXPECT_EQ(c.status, static_cast<int>(response->getStatus()));
        std::string text;
        Poco::StreamCopier::copyToString(body, text);
        // The replaced status does not affect the body: the row for 550 still delivers its two
        // bytes.
        EXPECT_EQ("ok", text);
    }
}

// Neither a status above the valid range nor a negative one may pass for success. The upload
// itself is complete, four bytes with a matching length, so the status line is the sole reason for
// the E_IO.
TEST_F(HttpCannedAnswerTest, PutReadsTheStatusAsANumber) {
    for (const char* statusLine : {"HTTP/1.1 702 Odd", "HTTP/1.1 -8 Odd"}) {
        SCOPED_TRACE(statusLine);
        vela::test::CannedResponder responder(std::string(statusLine) + "\r\nContent-Length: 0\r\n\r\n");
        std::istringstream in("data");
        EXPECT_TRUE(is(ReturnCode::E_IO, HttpMethod::put(Poco::URI(uri(responder)), "text/plain", in, 4, {})));
    }
}

// Stations name themselves in UTF-8 or Latin-1: every byte of a head line
// is data, 0xFF too (which a signed char turns into the end of the stream).
const struct {
    const char* name;
    // In the literals, a \x escape swallows all hex digits that follow it. "\xA8me" works because
    // m is not one; a text where a digit or a letter from a to f comes next needs the literal
    // split in two.
    std::string text;
} headTexts[] = {
    {"ASCII", "Cafe Creme"},
    {"UTF-8", "Caf\xC3\xA9 Cr\xC3\xA8me"},
    {"Latin-1", "Caf\xE9 Cr\xE8me"},
    {"0xFF", "y\xFF"},
};

// The text is placed both in the reason phrase and in a header field, which are separate parts of
// the head. get shows that the body is still found after it, performRequest that the bytes
// themselves arrive unchanged.
TEST_F(HttpCannedAnswerTest, HeadBytesPastAsciiArriveUnchanged) {
    for (const auto& t : headTexts) {
        SCOPED_TRACE(t.name);
        vela::test::CannedResponder responder("HTTP/1.1 200 " + t.text + "\r\nicy-name: " + t.text +
                                              "\r\nContent-Length: 2\r\n\r\nok");
        std::ostringstream out;
        EXPECT_TRUE(is(ReturnCode::OK, HttpMethod::get(Poco::URI(uri(responder)), out)));
        EXPECT_EQ("ok", out.str());

        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(Poco::URI(uri(responder))));
        Poco::Net::HTTPRequest request("GET", "/file", Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPCredentials credentials;
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        std::istream& body = HttpMethod::performRequest(session, request, credentials, response, 10);
        EXPECT_EQ(t.text, response->getReason());
        // The default value cannot be mistaken for any of the texts, so a missing field shows up
        // as such in the failure message.
        EXPECT_EQ(t.text, response->get("icy-name", "<absent>"));
        std::string text;
        Poco::StreamCopier::copyToString(body, text);
        EXPECT_EQ("ok", text);
    }
}

// The target of a Location is sent percent-encoded, its bytes as they came.
TEST_F(HttpCannedAnswerTest, LocationWithBytesPastAsciiIsFollowedEncoded) {
    // Each byte above ASCII becomes one %XX group, without any conversion of the character set: é
    // is sent as %C3%A9 if it came as UTF-8 and as %E9 if it came as Latin-1. A server finds its
    // file just when it gets its own bytes back.
    const struct {
        const char* name;
        std::string location; ///< path and query on the second server
        const char* requestLine;
    } cases[] = {
        {"ASCII", "/Cafe", "GET /Cafe HTTP/1.1\r\n"},
        {"UTF-8", "/Caf\xC3\xA9", "GET /Caf%C3%A9 HTTP/1.1\r\n"},
        {"Latin-1", "/Caf\xE9", "GET /Caf%E9 HTTP/1.1\r\n"},
        {"0xFF", "/y\xFF", "GET /y%FF HTTP/1.1\r\n"},
        {"Latin-1 in the query", "/s?n=Caf\xE9", "GET /s?n=Caf%E9 HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target has to exist before the redirect is put together, because its port goes into
        // the Location header.
        vela::test::CannedResponder target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        vela::test::CannedResponder redirect(
            "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.port()) + c.location +
            "\r\nContent-Length: 0\r\n\r\n");
        std::ostringstream out;
        EXPECT_TRUE(is(ReturnCode::OK, HttpMethod::get(Poco::URI(uri(redirect)), out)));
        EXPECT_EQ("ok", out.str());
        const std::vector<std::string> requests = target.requests();
        // The ASSERT protects the access to requests[0] below, and the count also shows that the
        // target was asked once.
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(c.requestLine, requests[0].substr(0, requests[0].find('\n') + 1));
    }
}

// The chunked framing's own lines may carry such bytes too.
TEST_F(HttpCannedAnswerTest, ChunkLinesWithBytesPastAsciiEndTheBodyRightly) {
    for (const auto& t : headTexts) {
        // The first body carries the text as a chunk extension, after the size on the same line;
        // the second carries it in a trailer field after the closing zero chunk. Neither belongs
        // to the content, so the output is "ok" both times.
        for (const std::string& body :
             {"2;n=" + t.text + "\r\nok\r\n0\r\n\r\n", "2\r\nok\r\n0\r\nX-Note: " + t.text + "\r\n\r\n"}) {
            SCOPED_TRACE(std::string(t.name) + ": " + body);
            vela::test::CannedResponder responder("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
            std::ostringstream out;
            EXPECT_TRUE(is(ReturnCode::OK, HttpMethod::get(Poco::URI(uri(responder)), out)));
            EXPECT_EQ("ok", out.str());
        }
    }
}

class HttpDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.makeDirectory("www/digest");
        content = makeFile(dir.file("www/digest/file.bin"), 5000);
        Poco::MD5Engine md5;
        // An htdigest entry stores the MD5 of "user:realm:password". The realm is part of the
        // hash, so "vela" must be the same here, in the line written below and in the server's
        // auth.require setting.
        md5.update(std::string("duser:vela:dpass"));
        vela::test::writeTextFile(dir.file("htdigest"),
                                  "duser:vela:" + Poco::DigestEngine::digestToHex(md5.digest()) + "\n");
        lighttpd = vela::test::startLighttpd(
            dir, "server.modules += (\"mod_auth\", \"mod_authn_file\")\n"
                 "auth.backend = \"htdigest\"\n"
                 "auth.backend.htdigest.userfile = \"" +
                     dir.file("htdigest") +
                     "\"\n"
                     "auth.require = (\"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"vela\", "
                     "\"require\" => \"valid-user\"))\n");
    }

    vela::test::TestDirectory dir;
    std::string content;
    std::unique_ptr<vela::test::PeerProcess> lighttpd;
};

// The server's first answer is a 401 with a challenge, from which the client computes its reply.
// With the right password the second answer carries the file; with the wrong one the 401 is
// returned as the final response, not thrown as an exception.
TEST_F(HttpDigestTest, DigestChallengeIsAnswered) {
    const Poco::URI target("http://127.0.0.1:" + std::to_string(lighttpd->port()) + "/digest/file.bin");
    for (const char* password : {"dpass", "wrong"}) {
        SCOPED_TRACE(password);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
        Poco::Net::HTTPRequest request("GET", target.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPCredentials credentials("duser", password);
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        std::istream& body = HttpMethod::performRequest(session, request, credentials, response, 10);
        std::string received;
        Poco::StreamCopier::copyToString(body, received);
        if (std::string(password) == "dpass") {
            EXPECT_EQ(200, response->getStatus());
            EXPECT_EQ(sha256(content), sha256(received));
        } else {
            EXPECT_EQ(401, response->getStatus());
        }
    }
}

// Servers that stall, trickle, lie about or cut their bodies.
class HttpFaultyBodyTest : public ::testing::TestWithParam<const char*> {
protected:
    vela::test::LogCapture log;
    vela::test::TestDirectory dir;
};

// One row describes a server mode together with the limit the caller sets. The code is kept as a
// plain int, so failures print a number.
struct FaultyBody {
    const char* mode;
    int code;
    std::size_t written; ///< bytes that reach the output
    std::uint64_t limit;
    const char* warning; ///< after "GET '<uri>' --> "
    int withinSeconds;   ///< the longest the call may take; 0: not checked
};

// "written" counts content alone. steady delivers 7 * 512 = 3584 bytes slowly but completely.
// chunked has 3000 bytes: without a limit all arrive, with 2999 the output stops at exactly 2999.
// trailer has 1000 bytes of content, which fit into 1100, yet the trailer fields push the total
// over the limit, so the result is an error although all content was written.
const FaultyBody faultyBodies[] = {
    {"trickle", ReturnCode::E_TIMEOUT.code, 15, HttpMethod::NO_SIZE_LIMIT, "body too slow", 0},
    // Slow but above 1 KiB in 30 s.
    {"steady", ReturnCode::OK.code, 7 * 512, HttpMethod::NO_SIZE_LIMIT, nullptr, 0},
    {"endless", ReturnCode::E_IO.code, 1 << 20, 1 << 20, "body too long", 0},
    // A string sink is bounded unless the caller asks for no bound.
    {"endless", ReturnCode::E_IO.code, HttpMethod::STRING_SINK_LIMIT, HttpMethod::DEFAULT_SIZE_LIMIT, "body too long",
     0},
    {"large", ReturnCode::OK.code, 65 << 20, HttpMethod::NO_SIZE_LIMIT, nullptr, 0},
    {"overlong", ReturnCode::E_IO.code, 1000, HttpMethod::NO_SIZE_LIMIT, "body too long", 0},
    {"chunked", ReturnCode::OK.code, 3000, HttpMethod::NO_SIZE_LIMIT, nullptr, 0},
    {"chunked", ReturnCode::E_IO.code, 2999, 2999, "body too long", 0},
    {"cutbetween", ReturnCode::E_IO.code, 3000, HttpMethod::NO_SIZE_LIMIT, "body incomplete", 0},
    {"cutinside", ReturnCode::E_IO.code, 2495, HttpMethod::NO_SIZE_LIMIT, "body incomplete", 0},
    // Trailer fields count towards the limit and have a bound of their own.
    {"trailer", ReturnCode::OK.code, 1000, HttpMethod::NO_SIZE_LIMIT, nullptr, 0},
    {"trailer", ReturnCode::E_IO.code, 1000, 1100, "body too long", 0},
    {"trailerflood", ReturnCode::E_IO.code, 1000, HttpMethod::NO_SIZE_LIMIT, "body too long", 35},
};

TEST_P(HttpFaultyBodyTest, BodyEndsAsItShould) {
    for (const FaultyBody& c : faultyBodies) {
        // The parameter picks the rows of one mode, so endless, chunked and trailer each run two
        // rows in a single test, with a new server per row.
        if (std::string(c.mode) != GetParam()) {
            continue;
        }
        SCOPED_TRACE(std::string(c.mode) + " limit " + std::to_string(c.limit));
        auto server = vela::test::startFaultyHttpServer(dir, c.mode);
        const std::string uri = "http://127.0.0.1:" + std::to_string(server->port()) + "/file";
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        const ReturnCode rc = HttpMethod::get(Poco::URI(uri), out, {}, c.limit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(c.code, rc.code) << rc.text << "\n" << log.dump();
        // The bound matters for trailerflood: its content is complete after 1000 bytes, so the
        // check is that the flood of fields behind it does not hold the call much beyond 30
        // seconds.
        if (c.withinSeconds > 0) {
            EXPECT_LT(took, std::chrono::seconds(c.withinSeconds));
        }
        if (std::string(c.mode) == "trickle") {
            // One byte every 2 s: the low-speed rule ends it after 30 s.
            EXPECT_GE(took, std::chrono::seconds(29));
            EXPECT_LT(took, std::chrono::seconds(33));
            // At one byte every two seconds, 30 seconds give 15 bytes. One more or less is
            // accepted, since the last byte may fall on either side of the deadline.
            EXPECT_NEAR(static_cast<double>(c.written), static_cast<double>(out.str().size()), 1.0);
        } else {
            EXPECT_EQ(c.written, out.str().size());
            // Checking the content besides the size shows that no framing, such as chunk sizes or
            // trailer text, slipped into the output.
            EXPECT_EQ(std::string(out.str().size(), 'x'), out.str());
        }
        if (c.warning) {
            EXPECT_EQ(1, log.count("GET '" + uri + "' --> " + c.warning, Poco::Message::PRIO_WARNING)) << log.dump();
        } else {
            EXPECT_TRUE(log.texts("http").empty()) << log.dump();
        }
        // The capture belongs to the fixture and spans all rows of a mode. Without this, a warning
        // from one row would break the check for silence in the next.
        log.clear();
    }
}

// This list and the table have to name the same modes. A row whose mode is missing here is not
// run, and a mode without a row passes without having checked anything.
INSTANTIATE_TEST_SUITE_P(Modes, HttpFaultyBodyTest,
                         ::testing::Values("trickle", "steady", "endless", "large", "overlong", "chunked", "cutbetween",
                                           "cutinside", "trailer", "trailerflood"));

// A sink that does not keep the body in memory is not bounded by default.
TEST(HttpSinkTest, OtherSinksTakeBodiesPastTheStringLimit) {
    // Counts what it takes, and refuses more than 65 MiB.
    class CountingBuffer : public std::streambuf {
    public:
        std::uint64_t count = 0;

    protected:
        // The answer is all or nothing: a block that would take the total past 65 MiB is refused
        // whole with 0, which the stream reports as a failed write. The data pointer is ignored,
        // so overflow can pass null for its single byte.
        std::streamsize xsputn(const char*, std::streamsize n) override {
            if (count + static_cast<std::uint64_t>(n) > (65u << 20)) {
                return 0;
            }
            count += static_cast<std::uint64_t>(n);
            return n;
        }
        int overflow(int c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }
    };
    vela::test::TestDirectory dir;
    auto server = vela::test::startFaultyHttpServer(dir, "endless");
    CountingBuffer buffer;
    std::ostream out(&buffer);
    // The call leaves the size limit at its default. The server never stops sending, so it is the
    // sink's refusal at 65 MiB that ends the download with E_IO.
    const ReturnCode rc =
        HttpMethod::get(Poco::URI("http://127.0.0.1:" + std::to_string(server->port()) + "/file"), out);
    EXPECT_TRUE(is(ReturnCode::E_IO, rc)) << rc.text;
    // More bytes than the string limit were taken, which shows that the default limit did not
    // apply to this sink.
    EXPECT_GT(buffer.count, HttpMethod::STRING_SINK_LIMIT);
}

// A session's timeout covers every hop, also after a redirect to another
// server, the status line and header fields together, and a TLS connect and
// handshake: a TLS client's hello read and never answered, a connect never
// answered (the listener's accept queue is full).
TEST(HttpTimeoutTest, SilentOrTricklingServerEndsTheRequestAfterTheCallersTimeout) {
    vela::test::TestDirectory silentDir;
    vela::test::TestDirectory trickleDir;
    vela::test::TestDirectory routesDir;
    vela::test::TestDirectory fullDir;
    auto silent = vela::test::startFaultyHttpServer(silentDir, "silent");
    auto trickle = vela::test::startFaultyHttpServer(trickleDir, "trickleheaders");
    auto full = vela::test::startFaultyHttpServer(fullDir, "queuefull");
    const std::string silentUri = "http://127.0.0.1:" + std::to_string(silent->port()) + "/file";
    const std::string trickleUri = "http://127.0.0.1:" + std::to_string(trickle->port()) + "/file";
    // The redirect points at the silent server, so that server must already be running and its
    // port known.
    vela::test::writeTextFile(routesDir.file("routes.json"),
                              R"({"/away": {"status": 302, "location": ")" + silentUri + R"("}})");
    auto routes = vela::test::startRoutesServer(routesDir);
    for (const std::string& uri :
         {silentUri, trickleUri, "http://127.0.0.1:" + std::to_string(routes->port()) + "/away",
          "https://127.0.0.1:" + std::to_string(silent->port()) + "/file",
          "https://127.0.0.1:" + std::to_string(full->port()) + "/file"}) {
        SCOPED_TRACE(uri);
        const Poco::URI target(uri);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
        // The timeout is set on the session the caller made. For /away the silent server is
        // reached through another connection, so the value has to be carried over to it.
        session->setTimeout(Poco::Timespan(1, 0));
        Poco::Net::HTTPRequest request("GET", target.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPCredentials credentials;
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        const auto start = std::chrono::steady_clock::now();
        // For the server that trickles header fields, a timeout on each read would never expire,
        // because a byte keeps arriving in time. The exception comes just when the head as a whole
        // is bounded.
        EXPECT_THROW(HttpMethod::performRequest(session, request, credentials, response, 10), Poco::TimeoutException);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// get's own step timeout bounds the wait for a server that never answers
// (over TLS: a handshake never answered), one whose header fields trickle in
// and a redirect to either.
TEST(HttpTimeoutTest, GetEndsWithinItsStepTimeout) {
    vela::test::LogCapture log;
    vela::test::TestDirectory silentDir;
    vela::test::TestDirectory trickleDir;
    vela::test::TestDirectory routesDir;
    auto silent = vela::test::startFaultyHttpServer(silentDir, "silent");
    auto trickle = vela::test::startFaultyHttpServer(trickleDir, "trickleheaders");
    const std::string silentUri = "http://127.0.0.1:" + std::to_string(silent->port()) + "/file";
    const std::string trickleUri = "http://127.0.0.1:" + std::to_string(trickle->port()) + "/file";
    vela::test::writeTextFile(routesDir.file("routes.json"),
                              R"({"/to-silent": {"status": 302, "location": ")" + silentUri +
                                  R"("}, "/to-trickle": {"status": 302, "location": ")" + trickleUri + R"("}})");
    auto routes = vela::test::startRoutesServer(routesDir);
    const std::string routesUri = "http://127.0.0.1:" + std::to_string(routes->port());
    const std::string secureSilentUri = "https://127.0.0.1:" + std::to_string(silent->port()) + "/file";
    const auto stepTimeout = std::chrono::seconds(1);
    for (const std::string& uri :
         {silentUri, trickleUri, routesUri + "/to-silent", routesUri + "/to-trickle", secureSilentUri}) {
        SCOPED_TRACE(uri);
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        const ReturnCode rc = HttpMethod::get(Poco::URI(uri), out, {}, HttpMethod::NO_SIZE_LIMIT, stepTimeout);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(is(ReturnCode::E_TIMEOUT, rc)) << rc.text;
        // The lower bound shows that the call really waited and did not fail early for another
        // reason; 100 ms are allowed for clock differences. The upper bound leaves one second of
        // slack, also for the rows with a redirect.
        EXPECT_GT(took, stepTimeout - std::chrono::milliseconds(100));
        EXPECT_LT(took, stepTimeout + std::chrono::seconds(1));
        // After a redirect the log line still names the URI the caller passed, not the server that
        // kept silent.
        EXPECT_EQ(1, log.count("GET '" + uri + "' --> timed out", Poco::Message::PRIO_WARNING)) << log.dump();
    }
}

// put bounds its steps as get does: a server that never answers (over TLS:
// a handshake never answered), one whose header fields trickle in (the head
// is bounded as a whole) and one that reads no body end the upload after its
// step timeout.
TEST(HttpTimeoutTest, PutEndsWithinItsStepTimeout) {
    vela::test::LogCapture log;
    vela::test::TestDirectory silentDir;
    vela::test::TestDirectory trickleDir;
    auto silent = vela::test::startFaultyHttpServer(silentDir, "silent");
    auto trickle = vela::test::startFaultyHttpServer(trickleDir, "trickleheaders");
    const std::string silentUri = "http://127.0.0.1:" + std::to_string(silent->port()) + "/log";
    const std::string trickleUri = "http://127.0.0.1:" + std::to_string(trickle->port()) + "/log";
    const std::string secureSilentUri = "https://127.0.0.1:" + std::to_string(silent->port()) + "/log";
    const auto stepTimeout = std::chrono::seconds(1);
    // The first three rows fail while waiting for the server and give E_TIMEOUT. In the last, 64
    // MiB exceed what the sockets can buffer, so put is stuck while still writing; that is
    // reported as E_IO with a text of its own, although the same step timeout ends it.
    const struct {
        std::string uri;
        unsigned bodySize;
        ReturnCode expected;
        std::string logged;
    } cases[] = {{silentUri, 1000, ReturnCode::E_TIMEOUT, "PUT '" + silentUri + "' --> timed out"},
                 {trickleUri, 1000, ReturnCode::E_TIMEOUT, "PUT '" + trickleUri + "' --> timed out"},
                 {secureSilentUri, 1000, ReturnCode::E_TIMEOUT, "PUT '" + secureSilentUri + "' --> timed out"},
                 // More than the sockets' buffers hold, never read.
                 {trickleUri, 64 * 1024 * 1024, ReturnCode::E_IO, "PUT '" + trickleUri + "' --> body not sent: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        std::istringstream in(std::string(c.bodySize, 'x'));
        const auto start = std::chrono::steady_clock::now();
        const ReturnCode rc = HttpMethod::put(Poco::URI(c.uri), "application/gzip", in, c.bodySize, {}, stepTimeout);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(is(c.expected, rc)) << rc.text;
        // Both outcomes are held to the same window, so the stuck upload also has to end by the
        // timeout and not by an early connection error.
        EXPECT_GT(took, stepTimeout - std::chrono::milliseconds(100));
        EXPECT_LT(took, stepTimeout + std::chrono::seconds(1));
        EXPECT_EQ(1, log.count(c.logged, Poco::Message::PRIO_WARNING)) << log.dump();
        log.clear();
    }
}

// A request that waits on the network ends as soon as another thread cuts
// it, whatever it waits for: an answer, a TLS handshake, the rest of a body,
// a proxy's answer or its tunnel. The step timeout alone would hold it 30 s.
TEST(HttpCutTest, CutEndsAWaitingGetOrPut) {
    struct ProxyReset {
        ~ProxyReset() { vela::ProxyConfiguration::clearGlobalHttpProxy(); }
    } reset;
    vela::test::TestDirectory dir;
    auto silent = vela::test::startFaultyHttpServer(dir, "silent");
    vela::test::writeTextFile(dir.file("body.bin"), std::string(10000, 'x'));
    auto pausing = vela::test::startPausingHttpServer(dir, dir.file("body.bin"), 1000, 120);
    const std::string silentPort = std::to_string(silent->port());
    const struct {
        const char* name;
        const char* method;
        std::string uri;
        bool throughSilentProxy;
    } cases[] = {
        {"GET, no answer", "GET", "http://127.0.0.1:" + silentPort + "/x", false},
        {"PUT, no answer", "PUT", "http://127.0.0.1:" + silentPort + "/x", false},
        {"GET, TLS handshake never answered", "GET", "https://127.0.0.1:" + silentPort + "/x", false},
        {"PUT, TLS handshake never answered", "PUT", "https://127.0.0.1:" + silentPort + "/x", false},
        {"GET, body that pauses", "GET", "http://127.0.0.1:" + std::to_string(pausing->port()) + "/x", false},
        {"GET, proxy never answers", "GET", "http://127.0.0.1:9/x", true},
        {"PUT, proxy never answers", "PUT", "http://127.0.0.1:9/x", true},
        {"PUT, proxy's tunnel never answered", "PUT", "https://127.0.0.1:9/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is made anew for each row, so no row depends on what the one before it left
        // behind.
        if (c.throughSilentProxy) {
            vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", silent->port(), "", "", "");
        } else {
            vela::ProxyConfiguration::clearGlobalHttpProxy();
        }
        // The cut is declared before the future on purpose. The destructor of a future from
        // std::async waits for its thread, and locals are destroyed in reverse order, so the
        // thread has ended before the objects it refers to disappear.
        vela::HttpCut cut;
        // std::launch::async forces a real thread. With a deferred call nothing would run until
        // done.get(), and the cut would happen before the request had begun.
        auto done = std::async(std::launch::async, [&] {
            const Poco::URI uri(c.uri);
            if (std::string(c.method) == "GET") {
                std::ostringstream out;
                return HttpMethod::get(uri, out, {}, HttpMethod::DEFAULT_SIZE_LIMIT, HttpMethod::DEFAULT_STEP_TIMEOUT,
                                       &cut);
            }
            std::istringstream in(std::string(1000, 'x'));
            return HttpMethod::put(uri, "application/gzip", in, 1000, {}, HttpMethod::DEFAULT_STEP_TIMEOUT, &cut);
        });
        // After one second the request must still be pending. Otherwise it failed by itself, and
        // the quick end below would prove nothing about the cut.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "it waits";
        const auto cutAt = std::chrono::steady_clock::now();
        cut.cut();
        const ReturnCode rc = done.get();
        EXPECT_LT(std::chrono::steady_clock::now() - cutAt, std::chrono::seconds(1));
        // A cut request reports E_IO, so a caller can tell it from one that ran into its step
        // timeout.
        EXPECT_TRUE(is(ReturnCode::E_IO, rc)) << rc.text;
    }
}

// The body of a redirect is read only on a connection that is used again,
// and then under the low-speed rule of any body.
TEST(HttpTimeoutTest, TricklingRedirectBodyHoldsTheRequestNoLongerThanTheLowSpeedRule) {
    vela::test::TestDirectory dir;
    auto server = vela::test::startFaultyHttpServer(dir, "slowredirect");
    const Poco::URI target("http://127.0.0.1:" + std::to_string(server->port()) + "/file");

    // get keeps no connection: it does not wait for the body at all.
    auto start = std::chrono::steady_clock::now();
    std::ostringstream out;
    EXPECT_TRUE(is(ReturnCode::OK, HttpMethod::get(target, out)));
    EXPECT_EQ("landed", out.str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A kept session reads until the rule gives up, then connects anew.
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
    session->setKeepAlive(true);
    // Five seconds bound a single wait, but the trickling body keeps each wait shorter. That the
    // call lasts around 30 seconds shows that the low-speed rule ended it and not this timeout.
    session->setTimeout(Poco::Timespan(5, 0));
    Poco::Net::HTTPRequest request("GET", "/file", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPCredentials credentials;
    std::unique_ptr<Poco::Net::HTTPResponse> response;
    start = std::chrono::steady_clock::now();
    std::istream& body = HttpMethod::performRequest(session, request, credentials, response, 10);
    // The time is taken before the final body is read, so it covers the redirect and the new
    // connection alone.
    const auto took = std::chrono::steady_clock::now() - start;
    std::string text;
    Poco::StreamCopier::copyToString(body, text);
    EXPECT_EQ(200, response->getStatus());
    EXPECT_EQ("landed", text);
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(35));
}

// Credentials stay with the server they were given for; other headers follow.
class HttpCredentialsTest : public ::testing::Test {
protected:
    // The two other servers are started first because the first server's redirects contain their
    // ports. The first one's own port appears in /same, so its routes can be written just after it
    // has started; the servers must therefore pick up routes.json later than at their start.
    void SetUp() override {
        otherHost = vela::test::startRoutesServer(otherHostDir, "127.0.0.2");
        otherPort = vela::test::startRoutesServer(otherPortDir);
        const std::string landing = R"({"/landing": {"body": "landed"}, "/challenge": {"auth": "user:pass"}})";
        vela::test::writeTextFile(otherHostDir.file("routes.json"), landing);
        vela::test::writeTextFile(otherPortDir.file("routes.json"), landing);
        first = vela::test::startRoutesServer(firstDir);
        const std::string self = "http://127.0.0.1:" + std::to_string(first->port());
        const std::string toOtherHost = "http://127.0.0.2:" + std::to_string(otherHost->port());
        const std::string toOtherPort = "http://127.0.0.1:" + std::to_string(otherPort->port());
        vela::test::writeTextFile(firstDir.file("routes.json"),
                                  R"({"/landing": {"auth": "user:pass", "body": "landed"},
                "/same": {"auth": "user:pass", "status": 302, "location": ")" +
                                      self + R"(/landing"},
                "/other-host": {"auth": "user:pass", "status": 302, "location": ")" +
                                      toOtherHost + R"(/landing"},
                "/other-port": {"auth": "user:pass", "status": 307, "location": ")" +
                                      toOtherPort + R"(/landing"},
                "/challenged": {"auth": "user:pass", "status": 302, "location": ")" +
                                      toOtherHost + R"(/challenge"},
                "/open-away": {"status": 302, "location": ")" +
                                      toOtherHost + R"(/landing"}})");
    }

    // Request headers the server of `dir` saw, one object per request.
    static std::vector<Poco::JSON::Object::Ptr> requests(const vela::test::TestDirectory& dir) {
        // The log holds one JSON object per line, in the order of arrival, so the last element
        // belongs to the latest request. An empty log gives an empty vector.
        std::vector<Poco::JSON::Object::Ptr> seen;
        std::istringstream lines(readTextFile(dir.file("requests.log")));
        std::string line;
        while (std::getline(lines, line)) {
            seen.push_back(Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>()->getObject("headers"));
        }
        return seen;
    }

    // Each request carries a harmless header besides the credentials. The server's log then shows
    // whether a redirect dropped the credentials alone or all headers with them.
    int status(const std::string& path) {
        const Poco::URI target("http://127.0.0.1:" + std::to_string(first->port()) + path);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(target));
        Poco::Net::HTTPRequest request("GET", target.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("X-Vela-Test", "kept");
        // The credentials are handed over separately and not as a header, so performRequest
        // decides which server's challenge it answers with them.
        Poco::Net::HTTPCredentials credentials("user", "pass");
        std::unique_ptr<Poco::Net::HTTPResponse> response;
        std::istream& body = HttpMethod::performRequest(session, request, credentials, response, 10);
        std::string text;
        Poco::StreamCopier::copyToString(body, text);
        return response->getStatus();
    }

    vela::test::TestDirectory firstDir;
    vela::test::TestDirectory otherHostDir;
    vela::test::TestDirectory otherPortDir;
    std::unique_ptr<vela::test::PeerProcess> otherHost;
    std::unique_ptr<vela::test::PeerProcess> otherPort;
    std::unique_ptr<vela::test::PeerProcess> first;
};

TEST_F(HttpCredentialsTest, RedirectToAnotherServerDropsTheCredentials) {
    // Each first hop needs the credentials, so they are known to have been used before the
    // redirect. /challenged leads to a page that would accept the same name and password: a status
    // of 200 there would mean they had been given to the other host.
    static const struct {
        const char* path;
        int status;
        bool otherHostSeen;
        bool otherPortSeen;
    } cases[] = {
        {"/other-host", 200, true, false},
        {"/other-port", 200, false, true},
        // The other server's challenge is not answered with our credentials.
        {"/challenged", 401, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The logs are emptied so that the check for a server left alone is not disturbed by the
        // previous row.
        vela::test::writeTextFile(otherHostDir.file("requests.log"), "");
        vela::test::writeTextFile(otherPortDir.file("requests.log"), "");
        EXPECT_EQ(c.status, status(c.path));
        for (const auto* dir : {&otherHostDir, &otherPortDir}) {
            const auto seen = requests(*dir);
            // The server not named by the redirect must have seen no request at all. In
            // /other-port just the port differs, so host and port together make up the server that
            // credentials belong to.
            EXPECT_EQ(dir == &otherHostDir ? c.otherHostSeen : c.otherPortSeen, !seen.empty());
            for (const auto& headers : seen) {
                EXPECT_FALSE(headers->has("Authorization")) << readTextFile(dir->file("requests.log"));
                EXPECT_EQ("kept", headers->optValue<std::string>("X-Vela-Test", ""));
            }
        }
    }
}

TEST_F(HttpCredentialsTest, RedirectOnTheSameServerKeepsThem) {
    // /landing on the first server demands the password too, so 200 is possible only if the
    // credentials were used again after the redirect. The last log entry is that second hop.
    EXPECT_EQ(200, status("/same"));
    const auto seen = requests(firstDir);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back()->has("Authorization")) << readTextFile(firstDir.file("requests.log"));
    EXPECT_TRUE(requests(otherHostDir).empty());
}

// Here the caller writes the Authorization header itself and no challenge is involved, since
// /open-away asks for none. The header has to be removed on the way to the other host, while
// X-Vela-Test goes along.
TEST_F(HttpCredentialsTest, CallersAuthorizationHeaderStaysHomeToo) {
    std::ostringstream out;
    const ReturnCode rc = HttpMethod::get(Poco::URI("http://127.0.0.1:" + std::to_string(first->port()) + "/open-away"),
                                          out, {{"Authorization", "Bearer secret"}, {"X-Vela-Test", "kept"}});
    EXPECT_TRUE(is(ReturnCode::OK, rc));
    EXPECT_EQ("landed", out.str());
    const auto seen = requests(otherHostDir);
    ASSERT_EQ(1u, seen.size());
    EXPECT_FALSE(seen[0]->has("Authorization"));
    EXPECT_EQ("kept", seen[0]->optValue<std::string>("X-Vela-Test", ""));
}

} // namespace
