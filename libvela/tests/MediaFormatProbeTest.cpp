// ctest-timeout: 300
#include "MediaFormatProbe.h"

#include "CodecTable.h"
#include "FrameFormat.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "ProxyConfiguration.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInfo.h"
#include "audio/StreamInput.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vela::test::LogCapture;
using vela::test::TestDirectory;

// Probes local files, URLs served by a local nginx, a refused connection and a silent socket, and
// checks the stream description that comes back, or the null that stands for failure. A test sets
// a URL and then calls getFormat, so a result belongs to the URL set last. Several tests reuse one
// probe for many URLs, so a failed probe must leave it fit for the next. The helper holds the
// expected MP3 description: one stereo stream at 44100 Hz. The global proxy is state shared by the
// process, which the fixture clears after each test.
void expectSineMp3(const std::shared_ptr<vela::SourceInfo>& info) {
    // A failed ASSERT leaves only this helper: it guards the accesses below, but the calling test
    // goes on.
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->streams.size(), 1u);
    EXPECT_EQ(info->streams[0]->getCodecId(), vela::CodecId::MP3);
    EXPECT_EQ(info->streams[0]->getSampleRate(), 44100);
    EXPECT_EQ(info->streams[0]->getChannelLayout(), vela::ChannelLayout::STEREO);
}

class MediaFormatProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vela::initializeAudioLib(); }
    // Runs after a failed test too. A proxy left set would send the HTTP probes of later tests to
    // a port whose server is gone.
    void TearDown() override { vela::ProxyConfiguration::clearGlobalHttpProxy(); }

    TestDirectory dir;
};

TEST_F(MediaFormatProbeTest, LocalFileByPathAndByFileUrl) {
    vela::test::makeSine(dir.file("s.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
    vela::MediaFormatProbe probe;
    for (const std::string& url : {dir.file("s.mp3"), "file://" + dir.file("s.mp3")}) {
        SCOPED_TRACE(url);
        probe.setUrl(url);
        expectSineMp3(probe.getFormat());
    }
}

TEST_F(MediaFormatProbeTest, NothingToProbe) {
    LogCapture capture;
    vela::MediaFormatProbe probe;
    EXPECT_EQ(probe.getFormat(), nullptr);
    // A missing URL is logged once, as a notice, and is no exception.
    EXPECT_EQ(capture.count("no url defined. returning null format.", Poco::Message::PRIO_NOTICE), 1) << capture.dump();

    // The unclosed IPv6 bracket is rejected when the URL is set, before any probing.
    EXPECT_THROW(probe.setUrl("http://[::1"), Poco::SyntaxException);

    vela::test::writeTextFile(dir.file("notes.mp3"), "these are not the frames you are looking for\n");
    const std::string closedPort = "http://127.0.0.1:" + std::to_string(vela::test::freePort()) + "/a.mp3";
    // Three failures with one outcome: text behind an .mp3 name, a path that does not exist, and a
    // port where nothing listens.
    for (const std::string& url : {dir.file("notes.mp3"), dir.file("missing.mp3"), closedPort}) {
        SCOPED_TRACE(url);
        probe.setUrl(url);
        EXPECT_EQ(probe.getFormat(), nullptr);
    }
}

TEST_F(MediaFormatProbeTest, EarlierResultStaysValidAfterTheNextProbe) {
    vela::test::makeSine(dir.file("s.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
    vela::test::makeSine(dir.file("s.flac"), {"-c:a", "flac"}, 1, 1, 48000);
    vela::MediaFormatProbe probe;
    probe.setUrl(dir.file("s.mp3"));
    const auto first = probe.getFormat();
    probe.setUrl(dir.file("s.flac"));
    const auto second = probe.getFormat();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->streams.at(0)->getCodecId(), vela::CodecId::FLAC);
    // Checked only after the second probe: a probe that reused its result object would show FLAC
    // here.
    expectSineMp3(first);
}

TEST_F(MediaFormatProbeTest, GlobalProxyUnlessTheHostIsBypassed) {
    dir.makeDirectory("www");
    vela::test::makeSine(dir.file("www/proxied.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
    vela::test::makeSine(dir.file("www/direct.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
    const vela::test::TestCertificates certs(dir.path());
    const auto nginx = vela::test::startNginx(dir, certs, "");
    const auto proxy = vela::test::startTinyproxy(dir);
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx->port(0));

    vela::MediaFormatProbe probe;
    // Set after the probe was constructed, so the proxy has to be looked up when probing. The
    // empty third argument bypasses no host.
    vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(0), "", "", "");
    probe.setUrl(base + "/proxied.mp3");
    expectSineMp3(probe.getFormat());

    vela::ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(0), "127.0.0.1", "", "");
    probe.setUrl(base + "/direct.mp3");
    expectSineMp3(probe.getFormat());

    // Both probes succeed with or without the proxy, so only its log tells the routes apart. The
    // two file names make each request recognisable there.
    const std::string log = vela::test::readTextFile(vela::test::tinyproxyLogPath(dir.path()));
    EXPECT_NE(log.find("/proxied.mp3"), std::string::npos) << log;
    EXPECT_EQ(log.find("/direct.mp3"), std::string::npos) << log;
}

// FFmpeg writes the URL into its request as it is: one holding a control
// character is never requested.
TEST_F(MediaFormatProbeTest, UrlsWithControlCharactersAreNeverRequested) {
    dir.makeDirectory("www");
    vela::test::makeSine(dir.file("www/s.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
    const vela::test::TestCertificates certs(dir.path());
    const auto nginx = vela::test::startNginx(dir, certs, "");
    const std::string port = std::to_string(nginx->port(0));
    const std::string base = "http://127.0.0.1:" + port + "/s.mp3";
    vela::MediaFormatProbe probe;
    // Line breaks in the query, a tab in the query, and line breaks within the authority.
    for (const std::string& url :
         {base + "?a=1\r\nX-Injected: t4", base + "?a\tb", "http://127.0.0.1\r\nX-Injected:" + port + "/s.mp3"}) {
        SCOPED_TRACE(url);
        probe.setUrl(url);
        EXPECT_EQ(probe.getFormat(), nullptr);
    }
    // A null format could also come from a failed request; the empty log proves that none arrived.
    // It must be read before the valid request below.
    EXPECT_EQ(vela::test::readTextFile(dir.file("nginx-access.log")), "");
    // The same characters percent-encoded are plain URL text, and this success shows that the
    // server was reachable all along.
    probe.setUrl(base + "?a=%0D%0A");
    expectSineMp3(probe.getFormat());
}

TEST_F(MediaFormatProbeTest, RefusesProtocolsTheStreamInputRefuses) {
    vela::test::makeSine(dir.file("s.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 1);
    const struct {
        std::string url;
        std::string protocols;
    } cases[] = {
        {"concat:" + dir.file("s.mp3"), "concat,file"},
        {"cache:" + dir.file("s.mp3"), "cache,file"},
    };
    vela::MediaFormatProbe probe;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // FFmpeg reads the media through these protocols once they are allowed...
        vela::StreamInput input;
        // Proves that the URL itself is readable, so the refusals below can come only from the
        // protocol list.
        ASSERT_EQ(input.open(c.url, "", {{"protocol_whitelist", c.protocols}}, vela::CodecId::UNKNOWN).code,
                  vela::ReturnCode::OK.code);
        input.close();
        // ...but neither the stream input nor the probe allows them by default.
        EXPECT_EQ(input.open(c.url, "", {}, vela::CodecId::UNKNOWN).code, vela::ReturnCode::E_IO.code);
        probe.setUrl(c.url);
        EXPECT_EQ(probe.getFormat(), nullptr);
    }
    probe.setUrl(dir.file("s.mp3"));
    expectSineMp3(probe.getFormat());
}

TEST_F(MediaFormatProbeTest, SilentServerTimesOut) {
    // The kernel completes the connection; nobody ever answers.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    LogCapture capture;
    vela::MediaFormatProbe probe;
    probe.setUrl("http://127.0.0.1:" + std::to_string(silent.address().port()) + "/live.mp3");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.getFormat(), nullptr);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the probe really waited instead of failing early, the upper one
    // that it gave up.
    EXPECT_GE(elapsed, 29.0);
    EXPECT_LE(elapsed, 40.0);
    EXPECT_GE(capture.count("signaling timeout to libavformat", Poco::Message::PRIO_ERROR), 1) << capture.dump();
}

} // namespace
