// ctest-labels: threads program
// ctest-timeout: 900
// sonarc playing icecast2 mounts into the rig's recording sound device,
// driven through its local API, reporting to the portal simulator.
#include "PlayingDevice.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "JsonUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using sonarc::test::BandTrace;
using vela::test::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// Factor on the time limits that depend on how fast the program works; a sanitized build needs
// longer for the same steps.
const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
using sonarc::test::Mount;
// The mounts are told apart in the recording by the frequency of their tone, so a test asks for
// the level at a mount's frequency to learn which stream is heard.
const Mount& kA = sonarc::test::kMountA;
const Mount& kB = sonarc::test::kMountB;
const Mount& kC = sonarc::test::kMountC;
const Mount& kD = sonarc::test::kMountD;

class SonarcPlayerTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    // Stops the program, checks its exit status and then lets go of the run. The run is still
    // needed for the failure text, so the reset comes last. Afterwards `run` is null: a test reads
    // what it still needs from the root or the recording, or calls start() again.
    void stopsWithZero() {
        const vela::test::ExitStatus status = stop();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }
};

// The main road: play the channel, switch it by PUT with a cross-fade, store
// and report the switch, fade out on SIGTERM.
TEST_F(SonarcPlayerTest, PlaysSwitchesByPutAndFadesOutOnStop) {
    // Streams, configuration, channel list and current channel are all in place before start(), so
    // that the program finds them on its first read.
    feed({kA, kB});
    configure(url(kA));
    writeList({channelJson(kA), channelJson(kB)});
    writeCurrent(channelJson(kA));
    start();
    ASSERT_TRUE(run->waitForLog("found ready BG: MAIN(300)", 20s * kSlowdown)) << run->describe();
    ASSERT_TRUE(plays(kA, 10s)) << run->describe();
    EXPECT_NEAR(440.0, vela::test::peakFrequency(rig.teePath(), 48000, 2), 15.0);
    EXPECT_NE(std::string::npos, vela::test::readBinaryFile(iceDir.file("ice-log/access.log")).find("sonarc-000000"));
    ASSERT_TRUE(eventually([&] { return portal.received("ANNOUNCE").size() == 1; }, 15s * kSlowdown));
    std::this_thread::sleep_for(2s); // the first full-level stretch for the fade's reference

    // Two time lines are used: the steady clock bounds how long the answer takes, while recorded()
    // gives the position in the recording at which the fade is looked up later.
    const Clock::time_point asked = Clock::now();
    const double switchedAt = recorded();
    EXPECT_EQ("200", put(R"({"id":"B"})"));
    // The answer waits for the switch to be stored, not for the 5 s fade.
    EXPECT_LT(Clock::now() - asked, 2500ms * kSlowdown);
    // Exactly one report must have come, so a switch reported twice fails here as well.
    EXPECT_TRUE(eventually(
        [&] {
            const auto reports = portal.received("CHANNEL_CHANGED");
            return reports.size() == 1 && reports[0]->getObject("data")->getValue<std::string>("channelId") == "B" &&
                   reports[0]->getObject("data")->getValue<std::string>("reason") == "LOCAL_API";
        },
        2s * kSlowdown))
        << portal.log();
    const Poco::JSON::Object::Ptr file = currentFile();
    ASSERT_FALSE(file.isNull());
    EXPECT_EQ(1, file->getValue<int>("version"));
    EXPECT_EQ("B", file->getObject("currentChannel")->getValue<std::string>("id"));
    EXPECT_NE(std::string::npos, uciText().find("option playback_url '" + url(kB) + "'")) << uciText();

    // Waits until B is loud and A is gone, so that the trace of A read below holds the whole fade.
    ASSERT_TRUE(
        eventually([&] { return levelNow(kB.hz) > -25.0 && levelNow(kA.hz) < -60.0; }, 20s * kSlowdown, kLevelPoll))
        << run->describe();
    if (sonarc::test::kTimingHolds) {
        // The fade is linear in amplitude: from 3/4 to 1/4 takes half of it.
        const BandTrace a = band(kA.hz);
        // The reference level is taken half a second before the switch, within the stretch that
        // the sleep above provided. In decibels, 3/4 of the amplitude is 2.5 dB below it and 1/4
        // is 12 dB below it. In a linear fade of 5 s these are reached after 1.25 s and 3.75 s;
        // the 2.5 s between them, doubled, give 5 s again.
        const double full = a.at(switchedAt - 0.5);
        const double threeQuarters = a.firstBelow(switchedAt, full + 20 * std::log10(0.75));
        const double oneQuarter = a.firstBelow(switchedAt, full + 20 * std::log10(0.25));
        ASSERT_GT(threeQuarters, 0);
        EXPECT_NEAR(5.0, 2 * (oneQuarter - threeQuarters), 0.5);
    }

    const Clock::time_point stopAsked = Clock::now();
    stopsWithZero();
    EXPECT_LT(Clock::now() - stopAsked, 15s * kSlowdown);
    // Read after the program has ended, so that the trace includes the fade-out up to the last
    // sample.
    const BandTrace b = band(kB.hz);
    const double end = recorded();
    EXPECT_LT(b.at(end - 0.2), -60.0) << "silence at the end";
    EXPECT_EQ("B", currentFileId());
    EXPECT_FALSE(vela::jsonParse(root.readFile(kChannelListFile)).isNull());
}

TEST_F(SonarcPlayerTest, LostMainFallsBackWithoutALongGap) {
    feed({kA, kC});
    configure(url(kA), url(kC));
    start();
    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    std::this_thread::sleep_for(2s);
    // Taken before the source is stopped, so that the scan below begins while A is still heard.
    const double lostAt = recorded();
    icecast.stopSource(kA.path);
    ASSERT_TRUE(plays(kC, 90s)) << run->describe();
    // The scan ends half a second before the end of the recording; this extra second makes it
    // reach well into the fallback.
    std::this_thread::sleep_for(1s);
    const BandTrace a = band(kA.hz);
    const BandTrace c = band(kC.hz);
    double gap = 0;
    double longest = 0;
    for (double t = lostAt; t < recorded() - 0.5; t += BandTrace::kStep) {
        // Time counts as a gap while both tones are below -40 dB. As soon as one is heard the
        // count returns to 0, so separate gaps don't add up: 0.4 s and later 0.7 s give a longest
        // gap of 0.7 s.
        gap = (a.at(t) < -40.0 && c.at(t) < -40.0) ? gap + BandTrace::kStep : 0;
        longest = std::max(longest, gap);
    }
    // A sanitized build takes longer to notice the loss and switch.
    EXPECT_LE(longest, 2.0 * kSlowdown);
    stopsWithZero();
}

// The list's URL for the current id wins over the configuration's, which stays.
TEST_F(SonarcPlayerTest, ListEntryOfTheCurrentChannelIsFollowed) {
    feed({kA, kD});
    configure(url(kA));
    // An entry with the id of A but the path of D, so that the list and the configuration disagree
    // about the URL of the current channel.
    writeList({channelJson(kA, kD.path)});
    writeCurrent(channelJson(kA));
    start();
    const std::string changed = "MAIN URL changed: curr_url=" + url(kA) + ", new_url=" + url(kD);
    ASSERT_TRUE(run->waitForLog(changed, 15s * kSlowdown)) << run->describe();
    const std::string log = run->log();
    // The positions are unsigned: found at 900 and 400 they give 500, but in the wrong order the
    // difference wraps to a huge number, which is not below the log's size.
    EXPECT_LT(log.find(changed) - log.find("channel list fully loaded"), log.size()); // after the list loaded
    EXPECT_TRUE(plays(kD, 25s)) << run->describe();
    EXPECT_NE(std::string::npos, uciText().find("option playback_url '" + url(kA) + "'")) << uciText();
    stopsWithZero();
}

TEST_F(SonarcPlayerTest, UnplayableMainIsRetriedUntilAPutReplacesIt) {
    feed({kB});
    configure("ftp://127.0.0.1/x");
    writeList({channelJson(kB)});
    start();
    const std::string retry = "url 'ftp://127.0.0.1/x' is valid but couldn't load track. will remove main track";
    // Counts how often the retry message is in the log so far; each search starts one character
    // after the last hit.
    const auto count = [&] {
        const std::string log = run->log();
        int n = 0;
        for (std::size_t at = log.find(retry); at != std::string::npos; at = log.find(retry, at + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return count() >= 4; }, 15s * kSlowdown)) << run->describe();
    EXPECT_EQ("200", put(R"({"id":"B"})"));
    EXPECT_TRUE(plays(kB, 25s)) << run->describe();
    // Once B plays, the count must stand still for 3 s, which shows that the switch ended the
    // retries.
    const int after = count();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(after, count());
    stopsWithZero();
}

// 50 % is 27.5 dB below 100 %; an invalid stored volume gives 50.
TEST_F(SonarcPlayerTest, VolumeSetsTheMainGain) {
    feed({kA});
    double levels[2] = {0, 0};
    const char* stored[2] = {"100", "abc"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(stored[i]);
        configure(url(kA), "", stored[i]);
        start();
        ASSERT_TRUE(plays(kA, 25s, -70.0)) << run->describe();
        // Past the volume ramp and the source's fade-in: two readings a second apart agree.
        double previous = levelNow(kA.hz);
        ASSERT_TRUE(eventually(
            [&] {
                // Each pass sleeps first and then compares with the pass before. Readings of -40,
                // -31 and -30.9 dB differ by 9 and then by 0.1, so the third one settles it and
                // stays in `previous`.
                std::this_thread::sleep_for(1s);
                const double now = levelNow(kA.hz);
                const bool settled = std::abs(now - previous) < 0.2;
                previous = now;
                return settled;
            },
            20s * kSlowdown));
        levels[i] = previous;
        stopsWithZero();
    }
    // The second run was started with "abc", so the 50 found here was written by the program in
    // its place.
    EXPECT_NE(std::string::npos, uciText().find("option player_volume_percent '50'")) << uciText();
    EXPECT_NE(std::string::npos, vela::test::readBinaryFile(root.file("/var/log//sonarc.log"))
                                     .find("stored volume is invalid: 'abc' setting to 50%"));
    if (sonarc::test::kTimingHolds) {
        EXPECT_NEAR(27.5, levels[0] - levels[1], 1.0);
    }
}

// The switch happens; the answer says it will not survive a reboot.
TEST_F(SonarcPlayerTest, UnstorableSwitchAnswersBadRequestButPlays) {
    feed({kA, kB});
    configure(url(kA));
    writeList({channelJson(kA), channelJson(kB)});
    // A file below this path makes the path itself a folder that is not empty, so the current
    // channel can't be stored there as a file.
    root.writeFile(std::string(kCurrentChannelFile) + "/blocker", "");
    start();
    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    EXPECT_EQ("400", put(R"({"id":"B"})"));
    EXPECT_TRUE(run->waitForLog("failed to store current channel: ", 2s)) << run->describe();
    EXPECT_TRUE(plays(kB, 20s)) << run->describe();
    stopsWithZero();
}

} // namespace
