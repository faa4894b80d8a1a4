// ctest-labels: threads
// ctest-timeout: 200
#include "AlsaTestRig.h"
#include "Eventually.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PeerServers.h"
#include "TestCertificates.h"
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
    std::function<void(bool)> callback() {
        return [this](bool playing) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(playing);
        };
    }
    std::vector<bool> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    mutable std::mutex mutex;
    std::vector<bool> reports;
};

TEST(SimplePlayerTest, ConnectsOnceAndReportsEachStartAndStop) {
    initializeAudioLib();
    test::AlsaTestRig rig;
    rig.startPulse();
    test::LogCapture log;
    rig.dir().makeDirectory("www");
    test::makeSine(rig.dir().file("www/long.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k"}, 60);
    test::TestCertificates certs(rig.dir().path());
    auto nginx = test::startNginx(rig.dir(), certs, "");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/long.mp3";

    SimplePlayer player(url, "pa_out", 48000);
    StatusJournal journal;
    player.setStatusCallback(journal.callback());
    EXPECT_FALSE(player.isConnected());
    // Stopped: nothing to report.
    EXPECT_EQ(player.disconnect(), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(journal.received().empty());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        EXPECT_EQ(player.connect(), 0);
        EXPECT_EQ(log.count("connecting source+audio...", Poco::Message::PRIO_INFORMATION), 1);
        ASSERT_TRUE(test::eventually([&] { return journal.received().size() == 2u * round + 1; }, 5s))
            << log.dump();
        EXPECT_TRUE(journal.received().back());
        EXPECT_TRUE(player.isConnected());
        EXPECT_EQ(player.connect(), 1);
        EXPECT_EQ(log.count("already connected!", Poco::Message::PRIO_ERROR), 1);
        EXPECT_EQ(player.connectSource(), 1);
        EXPECT_FALSE(log.contains("connecting source only"));
        EXPECT_EQ(player.disconnect(), 0);
        EXPECT_FALSE(player.isConnected());
        ASSERT_TRUE(test::eventually([&] { return journal.received().size() == 2u * round + 2; }, 5s))
            << log.dump();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(journal.received().size(), 2u * round + 2); // exactly one false
        EXPECT_FALSE(journal.received().back());
    }
}

} // namespace
} // namespace vela
