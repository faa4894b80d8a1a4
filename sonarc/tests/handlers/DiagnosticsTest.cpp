// ctest-labels: threads
// ctest-timeout: 180
// GET_LOGS and the diagnostics upload on a device root whose portal is an
// nginx front (TLS, trusted in process) before the upload receiver.
#include "handlers/ApiHandlers.h"

#include "platform/Device.h"

#include "DeviceRoot.h"
#include "Eventually.h"
#include "JsonUtil.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "ScheduledExecutor.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "UploadReceiver.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::UploadReceiver;
using sonarc::test::UseDeviceRoot;
using vela::test::eventually;

namespace {

// Follows a diagnostics upload from the GET_LOGS request to the PUT that reaches a receiver behind
// a TLS nginx. The handler answers at once; in the background a script writes an archive, and the
// archive is sent to an address derived from the portal URL in the device's configuration. The
// front and its receiver are shared by the suite, while each test gets its own device root, log
// and executor. As the receiver's record grows from test to test, the tests count uploads relative
// to their start.
const char* const kArchive = "/lastlogs.tar.gz";
const char* const kScript = "/usr/local/sbin/collect-diagnostics.sh";

// The web socket scheme maps to its HTTP counterpart in either letter case, and the portal's own
// path and query are replaced by the upload path.
TEST(DiagnosticsUploadUrlTest, FollowsThePortalsSchemeHostAndPort) {
    const struct {
        const char* portal;
        const char* address;
        unsigned short port;
    } cases[] = {
        {"ws://portal.example:8080", "http://portal.example:8080/api/v2/device/log", 8080},
        {"wss://portal.example", "https://portal.example/api/v2/device/log", 443},
        {"ws://portal.example", "http://portal.example/api/v2/device/log", 80},
        {"WS://portal.example:8080", "http://portal.example:8080/api/v2/device/log", 8080},
        {"wss://portal.example:8443/devices?x=1", "https://portal.example:8443/api/v2/device/log", 8443},
    };
    for (const auto& c : cases) {
        const std::string address = diagnosticsUploadUrl(c.portal);
        EXPECT_EQ(c.address, address) << c.portal;
        EXPECT_EQ(c.port, Poco::URI(address).getPort()) << c.portal;
    }
    // The bracket of the IPv6 host is never closed, so the URL cannot be parsed, and the error
    // reaches the caller.
    EXPECT_THROW(diagnosticsUploadUrl("wss://[::1"), Poco::SyntaxException);
}

/// nginx on TLS before the receiver, trusted by this process. Shared by the suite.
struct PortalFront {
    // The receiver is a member and already has its port when this body runs; nginx is started last
    // because its directives need that port and its TLS setup the certificates.
    PortalFront() : receiver(dir.path()) {
        Poco::Net::initializeSSL();
        vela::initializeCoreLib();
        certs = std::make_unique<vela::test::TestCertificates>(dir.path());
        // The empty key and certificate mean the client presents none of its own; the test CA is
        // what it checks the server against.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::CLIENT_USE, "", "", certs->caCertificate, Poco::Net::Context::VERIFY_RELAXED);
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
        // Makes this the process-wide default for TLS clients, so the upload code trusts nginx
        // without being handed a context.
        Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
        dir.makeDirectory("www");
        nginx = vela::test::startNginx(dir, *certs, sonarc::test::portalFrontDirectives(receiver.port(), 9));
    }
    ~PortalFront() { Poco::Net::uninitializeSSL(); }

    // The directory comes first because the receiver and the certificates use its path, and being
    // first it is destroyed last.
    vela::test::TestDirectory dir;
    UploadReceiver receiver;
    std::unique_ptr<vela::test::TestCertificates> certs;
    std::unique_ptr<vela::test::PeerProcess> nginx;
};

class DiagnosticsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { front = new PortalFront; }
    static void TearDownTestSuite() {
        delete front;
        front = nullptr;
    }

    // Undoes an `answer500(true)` that a test may have left in the shared receiver. The portal URL
    // is written after the device was created, so it has to be read when an upload needs it.
    DiagnosticsTest() {
        front->receiver.answer500(false);
        setPortal("wss://127.0.0.1:" + std::to_string(front->nginx->port(1)));
        root.installDiagnostics(true);
    }
    // Runs before any member is destroyed, so the executor is shut down while the device and its
    // root still exist.
    ~DiagnosticsTest() override { executor->shutdown(true); }

    // Tests call this again between two uploads to move the same device to another portal.
    void setPortal(const std::string& url) const {
        root.writeUciPackage("application", "config settings 'main_config'\n\toption backend_url '" + url + "'\n");
    }
    std::string address() const {
        return "https://127.0.0.1:" + std::to_string(front->nginx->port(1)) + "/api/v2/device/log";
    }
    ApiAnswer getLogs() {
        const std::string text = R"({"apiVersion":6,"messageType":"REQUEST","id":"logs-1","operation":"GET_LOGS"})";
        return handleGetLogs(services, std::make_shared<ApiMessageReader>(vela::jsonParse(text)));
    }
    static std::size_t uploads() { return front->receiver.uploads().size(); }
    // Counts how often the script was started on this test's root; a second collection shows up
    // here even if it never sends anything.
    std::size_t scriptRuns() const {
        const std::vector<std::string> runs = root.runs();
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), kScript));
    }

    static PortalFront* front;
    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    // With three workers a second request is not held back merely because the first one occupies
    // the executor.
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    const Services services{{&device, nullptr, &executor}};
};

PortalFront* DiagnosticsTest::front = nullptr;

// Checks the answer's speed, the request as it arrives and the pause between the end of the script
// and the upload.
TEST_F(DiagnosticsTest, GetLogsAnswersAtOnceAndUploadsTheArchiveFiveSecondsLater) {
    device->apiKey = "key-of-the-announce";
    const std::size_t before = uploads();
    const auto start = std::chrono::steady_clock::now();
    const ApiAnswer answer = getLogs();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ("logs-1", answer->getId());
    EXPECT_EQ(R"({"result":"OK"})", vela::jsonToString(answer->getResponse(), 0));

    // The ten seconds have to cover the script, the five-second pause and the transfer.
    ASSERT_TRUE(eventually([&] { return uploads() == before + 1; }, 10s)) << log.dump();
    const UploadReceiver::Upload upload = front->receiver.uploads().back();
    EXPECT_EQ("PUT", upload.method);
    EXPECT_EQ("/api/v2/device/log", upload.path);
    EXPECT_EQ("application/gzip", upload.headers.at("content-type"));
    EXPECT_EQ("key-of-the-announce", upload.headers.at("x-sonarc-apikey"));
    EXPECT_EQ(device->getMacAddress(), upload.headers.at("x-sonarc-macaddress"));
    EXPECT_EQ(root.readFile(kArchive), upload.body);
    // The script's end is read from a file in the root as seconds, the arrival from the receiver's
    // clock. An end at 100.0 and an arrival at 105.2 give 5.2, which passes; the test sets no
    // upper limit on the difference.
    const double ended = std::stod(root.readFile("/diagnostics.ended"));
    const double arrived = std::chrono::duration<double>(upload.time.time_since_epoch()).count();
    EXPECT_GE(arrived - ended, 5.0);
    EXPECT_TRUE(eventually([&] { return log.contains("diagnostics uploaded to '" + address() + "'"); }, 2s))
        << log.dump();
    EXPECT_TRUE(root.exists(kArchive)) << "the archive stays";
}

TEST_F(DiagnosticsTest, AGetLogsDuringAnUploadQueuesNothing) {
    const std::size_t before = uploads();
    EXPECT_EQ(R"({"result":"OK"})", vela::jsonToString(getLogs()->getResponse(), 0));
    // Gives the first job time to start, so that the second request meets an upload in progress.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(R"({"result":"OK"})", vela::jsonToString(getLogs()->getResponse(), 0));
    EXPECT_EQ(1, log.count("diagnostics upload already in progress"));
    ASSERT_TRUE(eventually([&] { return log.contains("diagnostics uploaded to"); }, 10s)) << log.dump();
    // A wrongly queued second job would start the script in this time, and the counts below would
    // show it.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(1u, scriptRuns());
    EXPECT_EQ(before + 1, uploads());
    // An empty key before the first ANNOUNCE.
    EXPECT_EQ("", front->receiver.uploads().back().headers.at("x-sonarc-apikey"));

    // Once it has ended, the next request uploads again.
    log.clear();
    getLogs();
    EXPECT_TRUE(eventually([&] { return log.contains("diagnostics uploaded to"); }, 10s)) << log.dump();
    EXPECT_EQ(2u, scriptRuns());
    EXPECT_EQ(0, log.count("already in progress"));
}

// Calls the upload directly instead of through the handler, so its log lines can be checked as
// soon as it returns.
TEST_F(DiagnosticsTest, FailuresAreLoggedAndNothingIsSentWithoutAnArchive) {
    const std::size_t before = uploads();
    front->receiver.answer500(true);
    uploadDiagnostics(*device);
    EXPECT_EQ(1, log.count("failed uploading diagnostics to '" + address() + "'", Poco::Message::PRIO_ERROR))
        << log.dump();
    // The receiver records a request it answers with 500, so a failed upload still adds one here.
    EXPECT_EQ(before + 1, uploads());
    front->receiver.answer500(false);

    // The script leaves no archive, or cannot start.
    root.installDiagnostics(false, 1);
    uploadDiagnostics(*device);
    root.remove(kScript);
    uploadDiagnostics(*device);
    // One line from each of the two calls: the log is not cleared between them.
    EXPECT_EQ(2, log.count("failed collecting diagnostics: ", Poco::Message::PRIO_ERROR)) << log.dump();
    EXPECT_EQ(before + 1, uploads());

    // A portal URL that gives no address, or no reachable one.
    root.installDiagnostics(true);
    // Clearing the log in each round makes the count of one apply to that portal alone. The
    // archive is available again, so these failures come from the address.
    for (const char* portal : {"", "ws://[::1", "ws://127.0.0.1:9"}) {
        log.clear();
        setPortal(portal);
        uploadDiagnostics(*device);
        EXPECT_EQ(1, log.count("failed uploading diagnostics to '", Poco::Message::PRIO_ERROR)) << portal << "\n"
                                                                                                << log.dump();
    }
    EXPECT_EQ(before + 1, uploads());
}

} // namespace
