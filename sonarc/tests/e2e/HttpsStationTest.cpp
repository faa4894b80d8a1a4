// ctest-labels: e2e
// ctest-timeout: 400
// https stations: the connection that carries the audio is verified as the
// first look at the station is, against the device's CA file, and goes
// through the configured proxy as that look does.
#include "PlayingDevice.h"
#include "SonarcPaths.h"
#include "engine/Mp3Tone.h"

#include "Eventually.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "TestCertificates.h"

#include <Poco/Base64Encoder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vela::test::eventually;
using vela::test::readTextFile;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const sonarc::test::Mount kStation{"S", "/live.mp3", 660};

class HttpsStationTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    HttpsStationTest() : certs(peerDir.path()) {
        root.writeFile("/etc/ssl/certs/ca-certificates.crt", readTextFile(certs.caCertificate));
        peerDir.makeDirectory("www");
        writeMp3Tone(peerDir.file("www/live.mp3"), kStation.hz, 60);
    }
    ~HttpsStationTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    void playChannel(const std::string& url) {
        configure(url);
        writeCurrent(R"({"id": "S", "name": "Station", "mainUrl": ")" + url + R"(", "fallbackUrl": ""})");
        start();
    }
    /// A certificate for 127.0.0.1 that no CA signed.
    std::string selfSigned(const std::string& name) const {
        const std::string key = peerDir.file(name + ".key");
        const std::string cert = peerDir.file(name + ".pem");
        EXPECT_EQ(vela::test::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                          "-days", "2", "-subj", "/CN=localhost", "-addext",
                                          "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                                         peerDir.file("openssl.log")),
                  0);
        return name;
    }
    /// A certificate the device's CA signed, for another host.
    std::string otherHost(const std::string& name) const {
        const std::string key = peerDir.file(name + ".key");
        const std::string cert = peerDir.file(name + ".pem");
        const std::string ext = peerDir.file(name + ".ext");
        vela::test::writeTextFile(ext, "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.test\n");
        const std::string log = peerDir.file("openssl.log");
        EXPECT_EQ(vela::test::runProgram({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                          peerDir.file(name + ".csr"), "-subj", "/CN=other.test"},
                                         log),
                  0);
        EXPECT_EQ(vela::test::runProgram({"/usr/bin/openssl", "x509", "-req", "-in", peerDir.file(name + ".csr"), "-CA",
                                          certs.caCertificate, "-CAkey", peerDir.file("ca.key"), "-CAcreateserial",
                                          "-days", "2", "-extfile", ext, "-out", cert},
                                         log),
                  0);
        return name;
    }

    vela::test::TestDirectory peerDir;
    vela::test::TestCertificates certs;
};

// A station whose first connection (the look at what it serves) shows the
// good certificate and every later one (the audio's) a certificate the device
// must refuse: nothing of it is played, and the log says the certificate was
// refused, as it does when the first look is refused.
TEST_F(HttpsStationTest, TheAudioConnectionIsRefusedAnUntrustedCertificate) {
    const struct {
        const char* name;
        std::string later;  // the certificate of every connection after the first
        const char* reason; // what the refusal says
    } cases[] = {
        {"self-signed", selfSigned("self"), "Peer certificate failed verification"},
        {"another host's", otherHost("other"), "The certificate's owner does not match hostname 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = peerDir.file(std::string("split-") + c.name + ".log");
        const auto station = vela::test::PeerProcess::start(log, 1, [&](const std::vector<std::uint16_t>& ports) {
            return std::vector<std::string>{"/usr/bin/python3",
                                            sonarc::test::testSourceDir() + "/support/split_tls_station.py",
                                            std::to_string(ports[0]),
                                            certs.serverCertificate,
                                            certs.serverKey,
                                            peerDir.file(c.later + ".pem"),
                                            peerDir.file(c.later + ".key"),
                                            peerDir.file("www/live.mp3")};
        });
        std::filesystem::remove(root.file("/var/log/sonarc.log"));
        playChannel("https://127.0.0.1:" + std::to_string(station->port()) + kStation.path);
        // The audio's connection is the second.
        ASSERT_TRUE(
            eventually([&] { return readTextFile(log).find("connection 2") != std::string::npos; }, 30s * kSlowdown))
            << readTextFile(log) << run->describe();
        EXPECT_TRUE(run->waitForLog(std::string("[src.MAIN]  url cannot be opened: Input/output error: ") + c.reason,
                                    10s * kSlowdown))
            << readTextFile(log) << run->describe();
        EXPECT_EQ(readTextFile(log).find("request 2"), std::string::npos) << readTextFile(log);
        // A station let through plays within a second or two.
        std::this_thread::sleep_for(5s);
        EXPECT_GT(recorded(), 3.0) << run->describe();
        EXPECT_LT(band(kStation.hz).firstAbove(0, -40.0), 0) << "the station was heard\n" << run->describe();
        const vela::test::ExitStatus status = stop();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }
}

// An https station through a proxy that wants Basic credentials: the look
// and the audio both go through its tunnel, the station plays, and the
// credentials show nowhere the device writes.
TEST_F(HttpsStationTest, PlaysThroughAProxyThatWantsCredentials) {
    const std::string user = "tuner";
    const std::string password = "Pr0xyS3cretWord";
    const auto nginx = vela::test::startNginx(peerDir, certs, "");
    vela::test::TestDirectory proxyDir;
    const auto proxy = vela::test::startTinyproxy(proxyDir, user, password);
    // The portal, on 127.0.0.1, goes direct; the station, named localhost, through the proxy.
    root.writeUciPackage("proxy_config", "config proxy 'http'\n\toption enable 'true'\n\toption host '127.0.0.1'\n"
                                         "\toption port '" +
                                             std::to_string(proxy->port()) + "'\n\toption username '" + user +
                                             "'\n\toption password '" + password +
                                             "'\n\nconfig proxy 'general'\n\toption no_proxy '127.0.0.1'\n");
    const std::string authority = "localhost:" + std::to_string(nginx->port(1));
    playChannel("https://" + authority + kStation.path);
    EXPECT_TRUE(plays(kStation, 40s)) << readTextFile(vela::test::tinyproxyLogPath(proxyDir.path())) << run->describe();

    const std::string proxyLog = readTextFile(vela::test::tinyproxyLogPath(proxyDir.path()));
    std::size_t tunnels = 0;
    for (auto at = proxyLog.find("CONNECT " + authority); at != std::string::npos;
         at = proxyLog.find("CONNECT " + authority, at + 1)) {
        ++tunnels;
    }
    EXPECT_GE(tunnels, 2u) << "the look and the audio each through a tunnel\n" << proxyLog;

    const vela::test::ExitStatus status = stop();
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
    std::ostringstream encoded;
    {
        Poco::Base64Encoder encoder(encoded);
        encoder << user << ":" << password;
    }
    const auto leaks = [&](const std::string& text) {
        return text.find(password) != std::string::npos || text.find(encoded.str()) != std::string::npos;
    };
    EXPECT_FALSE(leaks(run->standardOutput())) << run->standardOutput();
    EXPECT_FALSE(leaks(run->standardError())) << run->standardError();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (entry.is_regular_file() && entry.path() != root.file("/etc/config/proxy_config")) {
            EXPECT_FALSE(leaks(readTextFile(entry.path().string()))) << entry.path();
        }
    }
    run.reset();
}

} // namespace
