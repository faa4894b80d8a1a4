// ctest-labels: e2e
// ctest-timeout: 240
// A channel change from the portal or the local API, heard at the speaker:
// sonarc plays icecast2 tone mounts into the rig's recorded sound device.
#include "PcmuReceiver.h"
#include "PlayingDevice.h"

#include "Eventually.h"
#include "JsonUtil.h"
#include "MediaTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::BandTrace;
using sonarc::test::Mount;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
const Mount& kA = sonarc::test::kMountA;
const Mount& kB = sonarc::test::kMountB;
const Mount& kD = sonarc::test::kMountD;
const char* const kOk = R"({"result":"OK"})";

class ChannelRoadTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    ~ChannelRoadTest() override {
        if (run) {
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        }
    }

    /// Plays `current` from the list {A, B} with the given mounts fed, connected to the portal.
    void startOn(const Mount& current, const std::vector<Mount>& mounts,
                 const std::vector<std::string>& environment = {}) {
        feed(mounts);
        configure(url(current));
        writeList({channelJson(kA), channelJson(kB)});
        writeCurrent(channelJson(current));
        start(environment);
        ASSERT_TRUE(plays(current, 25s)) << run->describe();
        ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown))
            << portal.log();
    }
    /// The level of a tone at full volume, once it has played a while.
    double fullLevel(const Mount& mount) {
        std::this_thread::sleep_for(2s);
        return levelNow(mount.hz);
    }
    /// Waits until `delay` after `from`, then longer under sanitizers.
    static void waitUntil(Clock::time_point from, std::chrono::milliseconds delay) {
        std::this_thread::sleep_until(from + delay * kSlowdown);
    }
    /// The forwarder's section of the package "sonarc".
    void forward(const std::string& format, const std::string& address, const std::string& enable = "true") const {
        root.writeUciPackage("sonarc", "config forwarder 'rtp_out'\n\toption enable '" + enable +
                                           "'\n\toption audio_format '" + format + "'\n\toption url '" + address +
                                           "'\n");
    }
    std::string playbackUrl() const { return root.uciOption("application", "playback_url"); }
};

// The portal's switch is answered at once, not reported back, stored, and
// heard after the new source has buffered and the cross-fade has run.
TEST_F(ChannelRoadTest, SetChannelFromThePortalReachesTheSpeaker) {
    startOn(kA, {kA, kB});
    const double full = fullLevel(kA);

    const Clock::time_point asked = Clock::now();
    const sonarc::test::PortalSimulator::Answer answer =
        portal.request("SET_CHANNEL", channelJson(kB), 3000, R"("id":"set-b")");
    const Clock::time_point answered = Clock::now();
    EXPECT_LT(answered - asked, 1s * kSlowdown);
    ASSERT_EQ(200, answer.status) << run->describe();
    EXPECT_EQ("set-b", answer.json()->getValue<std::string>("id"));
    EXPECT_EQ("SET_CHANNEL", answer.json()->getValue<std::string>("operation"));
    EXPECT_EQ(kOk, vela::jsonToString(answer.json()->getObject("response"), 0));
    EXPECT_EQ("B", currentFileId());
    EXPECT_EQ(url(kB), playbackUrl());
    EXPECT_FALSE(eventually([&] { return !portal.received("CHANNEL_CHANGED").empty(); }, 5s)) << portal.log();

    // Once the new source has buffered and the cross-fade has run.
    static_cast<void>(eventually(
        [&] { return std::abs(levelNow(kB.hz) - full) <= 3.0 && levelNow(kA.hz) < -40.0; },
        std::chrono::duration_cast<std::chrono::milliseconds>(answered + 16s * kSlowdown - Clock::now()), kLevelPoll));
    EXPECT_NEAR(full, levelNow(kB.hz), 3.0) << run->describe();
    EXPECT_LT(levelNow(kA.hz), -40.0);
}

// A channel nothing of which plays: the old tone goes on until its source
// is about to expire, then fades out.
TEST_F(ChannelRoadTest, DeadChannelFadesTheOldToneOut) {
    // The old source's grace (15 s by default): long enough that a fade
    // started at once would show in the full part.
    const double grace = 10.0;
    startOn(kA, {kA}, {"SONARC_TIMINGS=sources.outListGrace=10s"});
    const double full = fullLevel(kA);
    const std::string dead =
        R"({"id":"X","name":"X","mainUrl":"http://127.0.0.1:9/x","fallbackUrl":"http://127.0.0.1:9/y"})";
    EXPECT_EQ(kOk, portal.respond("SET_CHANNEL", dead));
    const Clock::time_point answered = Clock::now();
    const double answeredAt = recorded();
    waitUntil(answered, std::chrono::milliseconds(static_cast<int>((grace + 2.0) * 1000)));

    // Full until the fade that ends with the grace.
    const BandTrace a = band(kA.hz);
    for (double t = answeredAt; t < answeredAt + grace - 5.5; t += 0.5) {
        ASSERT_GT(a.at(t), full - 3.0) << "at " << t - answeredAt << " s\n" << run->describe();
    }
    EXPECT_LT(a.at(answeredAt + grace + 1.5), -60.0);
    if (sonarc::test::kTimingHolds) {
        // Linear in amplitude: from 3/4 to 1/4 takes half of the fade.
        const double threeQuarters = a.firstBelow(answeredAt, full + 20 * std::log10(0.75));
        const double oneQuarter = a.firstBelow(answeredAt, full + 20 * std::log10(0.25));
        ASSERT_GT(threeQuarters, 0);
        EXPECT_NEAR(5.0, 2 * (oneQuarter - threeQuarters), 0.5);
    }
}

// A new list that moves the current channel's main URL is followed without a
// switch of channel; the stored configuration keeps the old URL.
TEST_F(ChannelRoadTest, ListMovingTheCurrentMainUrlIsFollowed) {
    startOn(kA, {kA, kD});
    const std::string list = R"({"version":6,"channels":[)" + channelJson(kA, kD.path) + "," + channelJson(kB) + "]}";
    EXPECT_EQ(kOk, portal.respond("SET_CHANNEL_LIST", list));
    EXPECT_TRUE(run->waitForLog("MAIN URL changed: curr_url=" + url(kA) + ", new_url=" + url(kD), 2s * kSlowdown))
        << run->describe();
    EXPECT_TRUE(plays(kD, 25s)) << run->describe();
    EXPECT_EQ(url(kA), playbackUrl());

    const std::string file = root.readFile(kChannelListFile);
    EXPECT_EQ(0u, file.find("{\n    \"channels\": [\n        {\n            \"fallbackUrl\": \"\",\n"
                            "            \"id\": \"A\",\n            \"mainUrl\": \"" +
                            url(kD) + "\",\n"))
        << file;
    EXPECT_NE(std::string::npos, file.find("\n    ],\n    \"version\": 6\n}")) << file;
    const auto mtime = std::filesystem::last_write_time(root.file(kChannelListFile));
    EXPECT_EQ(R"({"message":"Channel List is up to date. No action needed.","result":"OK"})",
              portal.respond("SET_CHANNEL_LIST", list));
    EXPECT_EQ(R"({"code":"INVALID_VALUE","message":"channel list has a duplicate: id='x'","result":"ERROR"})",
              portal.respond("SET_CHANNEL_LIST",
                             R"({"version":7,"channels":[{"id":"x","name":"x","mainUrl":"","fallbackUrl":""},)"
                             R"({"id":"x","name":"y","mainUrl":"","fallbackUrl":""}]})"));
    const std::string nonObject =
        portal.respond("SET_CHANNEL_LIST", R"({"version":8,"channels":[)" + channelJson(kA) + ",7]}");
    EXPECT_NE(std::string::npos, nonObject.find("field='channels' index=1")) << nonObject;
    EXPECT_EQ(file, root.readFile(kChannelListFile));
    EXPECT_EQ(mtime, std::filesystem::last_write_time(root.file(kChannelListFile)));
    EXPECT_GT(levelNow(kD.hz), -25.0);
}

TEST_F(ChannelRoadTest, LocalApiSwitchIsReportedToThePortal) {
    startOn(kB, {kA, kB});
    EXPECT_EQ("200", put(R"({"id":"A"})"));
    EXPECT_TRUE(eventually(
        [&] {
            const auto reports = portal.received("CHANNEL_CHANGED");
            return reports.size() == 1 &&
                   vela::jsonToString(reports[0]->getObject("data"), 0) == R"({"channelId":"A","reason":"LOCAL_API"})";
        },
        2s * kSlowdown))
        << portal.log();
    EXPECT_TRUE(
        eventually([&] { return levelNow(kA.hz) > -25.0 && levelNow(kB.hz) < -60.0; }, 20s * kSlowdown, kLevelPoll))
        << run->describe();
}

// The forwarder gets the frames the card gets: the receiver decodes the
// channel's tone while the card still plays it.
TEST_F(ChannelRoadTest, ForwarderSendsWhatTheCardPlays) {
    sonarc::test::PcmuReceiver receiver(15 * kSlowdown);
    // Only its start: ffmpeg can take seconds to launch on a loaded machine.
    ASSERT_TRUE(eventually([&] { return receiver.bound(); }, 30s)) << receiver.describe();
    forward("G711_ULAW", receiver.url());
    startOn(kA, {kA});
    EXPECT_TRUE(run->waitForLog("loaded RTP forwarder. url='" + receiver.url() + "'", 1s)) << run->describe();
    const std::vector<std::int16_t> received = receiver.samples(30s * kSlowdown);
    ASSERT_GE(received.size(), 3u * 8000) << receiver.describe();
    // The last 3 s, well after the tone began.
    const std::vector<std::int16_t> last(received.end() - 3 * 8000, received.end());
    EXPECT_NEAR(440.0, vela::test::peakFrequency(last, 1, 8000), 25.0);
    EXPECT_GT(levelNow(kA.hz), -25.0);
}

// Settings that forward nothing: start-up ends for an unknown format,
// otherwise the card plays alone.
TEST_F(ChannelRoadTest, ForwarderSettingsThatForwardNothing) {
    feed({kA});
    configure(url(kA));
    static const struct {
        const char* enable;
        const char* format;
        const char* url;
        bool ends;
        const char* line;
    } cases[] = {
        {"true", "g711_ulaw", "rtp://127.0.0.1:9", true, "RTP forwarding audio format error!"},
        {"TRUE", "G711_ULAW", "rtp://127.0.0.1:9", false, "RTP forwarer is disabled"},
        {"true", "G711_ULAW", "rtp://no-such-host.invalid:5004", false,
         "exception loading RTP forwarder: what='openStream failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enable) + " " + c.format + " " + c.url);
        forward(c.format, c.url, c.enable);
        start();
        ASSERT_TRUE(run->waitForLog(c.line, 15s * kSlowdown)) << run->describe();
        if (c.ends) {
            const vela::test::ExitStatus status = run->waitForExit(10s * kSlowdown);
            EXPECT_TRUE(status.exitedWith(1)) << status.describe();
        } else {
            EXPECT_TRUE(plays(kA, 25s)) << run->describe();
            const vela::test::ExitStatus status = stop();
            EXPECT_TRUE(status.exitedWith(0)) << status.describe() << run->describe();
        }
        run.reset();
    }
}

} // namespace
