// ctest-labels: threads
// ctest-timeout: 600
// Live icecast2 mounts played by the engine into a paced sound device that
// records them: straight, through playlists, and lost while playing.
#include "engine/HttpAudioSource.h"
#include "engine/SourceManager.h"

#include "engine/PacedOutput.h"
#include "engine/ScriptedSource.h"

#include "Eventually.h"
#include "IcecastServer.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "PeerServers.h"
#include "TestCertificates.h"
#include "TestDirectory.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::kTimingHolds;
using sonarc::test::PacedOutput;
using sonarc::test::sineLevelDb;
using vela::test::eventually;
using S = AudioSourceState;

/// ffmpeg's sine source peaks at 1/8 of full scale; its upmix to stereo
/// lowers each channel by 3 dB.
const double kMountLevel = sineLevelDb(32768.0 / 8.0) - 3.01;

// Each test runs a SourceManager against a PacedOutput, notes output positions as marks while
// polling states and log records, and measures the recording at those marks once the output is
// finished. GoogleTest builds a new fixture per test, so each has its own icecast and log.
class HttpAudioSourcePacedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }

    void SetUp() override { icecast.startSource("/f440.mp3", 440); }

    /// Lets `seconds` of audio pass.
    void play(PacedOutput& output, double seconds) {
        // Time is counted on the output's position, not the wall clock, so the marks taken from
        // position() stay comparable with it. The position has to keep advancing for the loop to
        // end.
        const double until = output.position() + seconds;
        while (output.position() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }

    vela::test::LogCapture log;
    // Declared before icecast, which is built on it and must be destroyed first.
    vela::test::TestDirectory iceDir;
    vela::test::IcecastServer icecast{iceDir};
};

TEST_F(HttpAudioSourcePacedTest, MountPlaysStraightAndThroughPlaylists) {
    vela::test::TestDirectory dir;
    dir.makeDirectory("www");
    // The first entry is refused, so this case reaches the mount only by moving on to File2.
    vela::test::writeTextFile(dir.file("www/list.pls"),
                              "[playlist]\nNumberOfEntries=2\nFile1=http://127.0.0.1:1/gone.mp3\n"
                              "File2=" +
                                  icecast.url("/f440.mp3") + "\n");
    vela::test::TestCertificates certs(dir.path());
    const auto nginx =
        vela::test::startNginx(dir, certs, "location ~ \\.pls$ { types { } default_type audio/x-scpls; }\n");
    const std::string pls = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/list.pls";
    for (const std::string& url : {icecast.url("/f440.mp3"), icecast.url("/f440.mp3.m3u"), pls}) {
        SCOPED_TRACE(url);
        // The log spans all three URLs: without clearing, the READY record of the previous round
        // would satisfy the wait below at once.
        log.clear();
        PacedOutput output;
        auto manager = std::make_unique<SourceManager>(output.engine());
        auto source = std::make_shared<HttpAudioSource>(Poco::URI(url), engineTestFormat(), "main");
        manager->setSource(source, "MAIN", 300, BG, false);
        ASSERT_TRUE(eventually([&] { return source->getState() == S::OPENING; }, 3s));
        const auto opened = std::chrono::steady_clock::now();
        // READY is looked for in the log, since the source may already be RUNNING at the next
        // poll.
        ASSERT_TRUE(eventually([&] { return log.contains("state: OPENING --> READY"); }, 12s)) << log.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - opened, 12s);
        const double ready = output.position();
        EXPECT_TRUE(eventually([&] { return log.contains("found ready BG: MAIN(300)"); }, 2s));
        // Has to reach past ready + 6.0, the end of the last window measured below.
        play(output, 6.5);
        EXPECT_EQ(source->getState(), S::RUNNING);
        EXPECT_EQ(source->getActiveResourceUrl(), icecast.url("/f440.mp3"));
        if (url == pls) {
            EXPECT_EQ(log.count("failed to open 'http://127.0.0.1:1/gone.mp3': "), 1);
        }
        // The manager goes first, so nothing drives the output's engine any more when the
        // recording is finished and then measured.
        manager.reset();
        output.finish();
        if (kTimingHolds) {
            EXPECT_NEAR(output.peakFrequency(ready + 5.0, ready + 6.0), 440.0, 15.0);
            EXPECT_NEAR(output.band(440.0).at(ready + 5.5), kMountLevel, 1.0) << "full level after the fade-in";
        }
    }
}

// A running stream whose source dies plays out what it buffered, fading over
// its last 5 s, closes, and comes back once the mount does.
TEST_F(HttpAudioSourcePacedTest, LostStreamPlaysItsBufferOutAndReturns) {
    PacedOutput output;
    auto manager = std::make_unique<SourceManager>(output.engine());
    auto source = std::make_shared<HttpAudioSource>(Poco::URI(icecast.url("/f440.mp3")), engineTestFormat(), "main");
    manager->setSource(source, "MAIN", 300, BG, false);
    ASSERT_TRUE(eventually([&] { return source->getState() == S::RUNNING; }, 15s)) << log.dump();
    play(output, 8.0);

    const std::string closedText = "state: CLOSING --> CLOSED";
    // This log is not cleared, so a new close shows only as a count above this one.
    const int closedBefore = log.count(closedText);
    icecast.stopSource("/f440.mp3");
    // The 8 s played since RUNNING put lost - 1.0 well behind the fade-in, where the level is
    // steady.
    const double lost = output.position();
    ASSERT_TRUE(eventually([&] { return source->getState() == S::CLOSING; }, 15s)) << log.dump();
    EXPECT_TRUE(log.contains("playback event: INPUT_TIMEOUT") || log.contains("playback event: INPUT_EOF") ||
                log.contains("playback event: INPUT_ERROR"));
    // The last matching record wins. atoi reads the digits after the prefix and stops at the first
    // other character; without a record the value stays -1 and the assertion below fails.
    int bufferedMs = -1;
    const std::string prefix = "current buffer: ";
    for (const auto& text : log.texts()) {
        if (text.rfind(prefix, 0) == 0) {
            bufferedMs = std::atoi(text.c_str() + prefix.size());
        }
    }
    ASSERT_GT(bufferedMs, 0) << log.dump();
    const double closing = output.position();
    // The next pass opens a closed source again at once: CLOSED may last
    // less than a poll.
    ASSERT_TRUE(eventually([&] { return log.count(closedText) > closedBefore; }, 70s)) << log.dump();

    // The mount returns only after the close, so the buffer's fade and the returning tone stay
    // apart in the recording.
    icecast.restartSource("/f440.mp3");
    EXPECT_TRUE(eventually([&] { return source->getState() == S::RUNNING; }, 30s)) << log.dump();
    const double back = output.position();
    // Half a second more than the last measurement at back + 6.5 needs.
    play(output, 7.0);
    manager.reset();
    output.finish();
    if (!kTimingHolds) {
        return;
    }
    const auto band = output.band(440.0);
    const double full = band.at(lost - 1.0);
    EXPECT_NEAR(full, kMountLevel, 1.0);
    // Thresholds are relative to the level measured in this run. With closing at 20.0 and 9800 ms
    // buffered, silence is expected at 29.8, so 28.3 to 31.3 passes.
    const double silentAt = band.firstBelow(closing, full - 40.0);
    ASSERT_GT(silentAt, 0.0);
    EXPECT_NEAR(silentAt - closing, bufferedMs / 1000.0, 1.5) << "lost at " << lost;
    // A drop of 0.5 dB marks the start of the fade. With silence at 29.8 it has to lie between
    // 23.8 and 25.8.
    const double fadeStart = band.firstBelow(closing, full - 0.5);
    EXPECT_NEAR(silentAt - fadeStart, 5.0, 1.0);
    EXPECT_NEAR(band.at(back + 6.5), kMountLevel, 1.0) << "the tone returns";
}

} // namespace
