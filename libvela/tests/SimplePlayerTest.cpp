// ctest-labels: threads
// ctest-timeout: 200
#include "AlsaTestRig.h"
#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerServers.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "AudioSignal.h"
#include "audio/SimplePlayer.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vela {
namespace {

using namespace std::chrono_literals;

/// What the status callback was told, in order.
class StatusJournal {
public:
    // The returned function points back at this journal. It takes the lock because reports arrive
    // while the test's thread is reading the list.
    std::function<void(bool)> callback() {
        return [this](bool playing) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(playing);
        };
    }
    // Returns a copy made under the lock, so a caller can look at its size or last element while
    // further reports come in.
    std::vector<bool> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    mutable std::mutex mutex;
    std::vector<bool> reports;
};

class SimplePlayerTest : public ::testing::Test {
protected:
    // The order matters: the directory has to exist before the tone is written into it, and the
    // URL needs the port of a server that is already running.
    void SetUp() override {
        initializeAudioLib();
        rig.startPulse();
        rig.dir().makeDirectory("www");
        // A minute of sound outlasts the short connections made by the tests, so the stream's own
        // end does not add a stop. At 128 kbit/s it is about 960 kB.
        test::makeSine(rig.dir().file("www/long.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 60);
        nginx = test::startNginx(rig.dir(), certs, "");
        url = "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/long.mp3";
    }

    /// Waits for the status callback's `count`th report (the timeout allows
    /// for sanitizer builds on a loaded machine).
    ::testing::AssertionResult reports(const StatusJournal& journal, std::size_t count,
                                       std::chrono::milliseconds timeout = 15s) {
        // Accepts more reports than asked for, so a test that must rule out a surplus one checks
        // the journal's size itself.
        if (test::eventually([&] { return journal.received().size() >= count; }, timeout)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << journal.received().size() << " reports\n" << log.dump();
    }

    // Declared first because certs takes its path from rig in its initialiser. Members are
    // destroyed in reverse order, so the server process object goes before the certificates and
    // the rig.
    test::AlsaTestRig rig;
    test::LogCapture log;
    test::TestCertificates certs{rig.dir().path()};
    std::unique_ptr<test::PeerProcess> nginx;
    std::string url;
};

TEST_F(SimplePlayerTest, ConnectsOnceAndReportsEachStartAndStop) {
    SimplePlayer player(url, "pa_out", 48000);
    StatusJournal journal;
    player.setStatusCallback(journal.callback());
    EXPECT_FALSE(player.isConnected());
    // Stopped: nothing to report.
    EXPECT_EQ(player.disconnect(), 0);
    // Leaves time for a late report; checking at once could miss one that is still on its way.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(journal.received().empty());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The counts below expect exactly one message per round, so those of the previous round
        // have to go.
        log.clear();
        EXPECT_EQ(player.connect(), 0);
        EXPECT_EQ(log.count("connecting source+audio...", Poco::Message::PRIO_INFORMATION), 1);
        // Two reports come from each round: round 0 waits for the 1st and 2nd, round 1 for the 3rd
        // and 4th.
        ASSERT_TRUE(reports(journal, 2u * round + 1));
        EXPECT_TRUE(journal.received().back());
        EXPECT_TRUE(player.isConnected());
        // Connecting twice is refused with 1 and leaves the running connection alone, so the
        // report total at the end of the round still fits.
        EXPECT_EQ(player.connect(), 1);
        EXPECT_EQ(log.count("already connected!", Poco::Message::PRIO_ERROR), 1);
        EXPECT_EQ(player.connectSource(), 1);
        EXPECT_FALSE(log.contains("connecting source only"));
        EXPECT_FALSE(log.contains("open failed")) << "a stale abort of the first disconnect";
        EXPECT_EQ(player.disconnect(), 0);
        // Holds as soon as disconnect returns, even if the false report is yet to come.
        EXPECT_FALSE(player.isConnected());
        ASSERT_TRUE(reports(journal, 2u * round + 2));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(journal.received().size(), 2u * round + 2); // exactly one false
        EXPECT_FALSE(journal.received().back());
    }
}

TEST_F(SimplePlayerTest, SourceOnlyPlaysSilenceUntilTheAudioIsConnected) {
    SimplePlayer player(url, "tee", 48000);
    StatusJournal journal;
    player.setStatusCallback(journal.callback());
    EXPECT_EQ(player.connectSource(), 0);
    EXPECT_EQ(log.count("connecting source only (muted audio)...", Poco::Message::PRIO_INFORMATION), 1);
    ASSERT_TRUE(reports(journal, 1));
    EXPECT_TRUE(player.isConnected());
    // Half a second of it, within a second where the machine does not hold
    // the writer off; a source alone that feeds the device nothing never gets there.
    std::vector<std::int16_t> muted;
    // The sample vector holds both channels, so 48000 values are 24000 per channel, or half a
    // second at 48000 Hz.
    EXPECT_TRUE(test::eventually(
        [&] {
            // Kept outside the lambda so that the last reading serves both the failure message and
            // the silence check.
            muted = test::readRawS16(rig.teePath());
            return muted.size() > 48000u;
        },
        5s))
        << "less than half a second reached the device: " << muted.size() << " samples";
    EXPECT_TRUE(test::withoutGaps(muted).empty()) << "sound before connectAudio";

    EXPECT_EQ(player.connectAudio(), 0);
    // Measures the tone and not the length of the file, since the file already begins with the
    // muted part.
    EXPECT_TRUE(test::eventually([&] { return test::toneSeconds(rig.teePath(), true) > 0.5; }, 15s)) << log.dump();
    EXPECT_EQ(player.disconnectAudio(), 0);
    EXPECT_EQ(player.disconnect(), 0);
    EXPECT_TRUE(reports(journal, 2));
}

// The threshold is three quarters of the length: a FIFO of whole frames never
// fills to its length, so a threshold equal to it would never start the output.
TEST_F(SimplePlayerTest, OutputFifoDurationWhileStoppedStillReachesReady) {
    SimplePlayer player(url, "pa_out", 48000);
    StatusJournal journal;
    player.setStatusCallback(journal.callback());
    player.setOutputFifoDuration(1000);
    ASSERT_EQ(player.connect(), 0);
    ASSERT_TRUE(reports(journal, 1)) << log.dump();
    EXPECT_TRUE(journal.received().back());
    // The fill level before the slash varies from run to run, so only the threshold is matched:
    // three quarters of 1000 is 750. The bracket keeps 7500 from matching.
    EXPECT_TRUE(log.contains("/750)")) << log.dump(); // "state --> READY (l.../th = N/750)"
    EXPECT_EQ(player.disconnect(), 0);
    EXPECT_TRUE(reports(journal, 2));
}

// While playing only the threshold takes, at the next opening.
TEST_F(SimplePlayerTest, OutputFifoDurationWhilePlayingChangesOnlyTheThreshold) {
    SimplePlayer player(url, "pa_out", 48000);
    StatusJournal journal;
    player.setStatusCallback(journal.callback());
    ASSERT_EQ(player.connect(), 0);
    ASSERT_TRUE(reports(journal, 1));
    player.setOutputFifoDuration(1000);
    EXPECT_EQ(player.disconnect(), 0);
    ASSERT_TRUE(reports(journal, 2));

    // Removes the messages of the first opening, so the threshold found below must come from the
    // second.
    log.clear();
    ASSERT_EQ(player.connect(), 0);
    EXPECT_TRUE(reports(journal, 3));
    EXPECT_TRUE(log.contains("/750)")) << log.dump(); // "state --> READY (l.../th = N/750)"
    EXPECT_EQ(player.disconnect(), 0);
    EXPECT_TRUE(reports(journal, 4));
}

TEST_F(SimplePlayerTest, ConnectingAgainLeaksNoDescriptorOrThread) {
    // The player and the journal live inside the lambda and are gone when it returns, so whatever
    // the counts below still find has outlived them. Two rounds cover reconnecting the same player
    // as well.
    auto runOnce = [&] {
        SimplePlayer player(url, "pa_out", 48000);
        StatusJournal journal;
        player.setStatusCallback(journal.callback());
        for (std::size_t round = 0; round < 2; ++round) {
            EXPECT_EQ(player.connect(), 0);
            EXPECT_TRUE(reports(journal, 2 * round + 1));
            EXPECT_EQ(player.disconnect(), 0);
            EXPECT_TRUE(reports(journal, 2 * round + 2));
        }
    };
    // The first run loads what stays for the process (ALSA's configuration).
    runOnce();
    // Listing this directory needs a descriptor of its own. It is present in both counts and so
    // cancels out when they are compared.
    const int descriptors = test::countEntries("/proc/self/fd");
    // Has one entry for each thread of the process, so a thread that was not joined raises the
    // number.
    const int threads = test::countEntries("/proc/self/task");
    runOnce();
    EXPECT_EQ(test::countEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(test::countEntries("/proc/self/task"), threads);
}

} // namespace
} // namespace vela
