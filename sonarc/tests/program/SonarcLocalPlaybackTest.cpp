// ctest-labels: threads program
// ctest-timeout: 900
// sonarc playing local files into the rig's recording sound device: the
// failover playlist when there is no main stream or it is lost, and the USB
// tracks over the main stream.
#include "PlayingDevice.h"

#include "Eventually.h"
#include "MediaTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sonarc::test::BandTrace;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
using sonarc::test::Mount;
const Mount& kA = sonarc::test::kMountA;

// The failover tracks' first wait after start and the sources' refresh (a
// local list is first read at the first refresh, 20 s after start),
// shortened: they only hold the tracks back.
const auto kTracksDelay = 2s;
const std::string kTimings = "SONARC_TIMINGS=failover.tracksDelay=2s,sources.refreshPeriod=2s";

/// Three tones for the local lists, none at a mount's frequency.
const std::vector<int> kTones = {330, 600, 770};

class SonarcLocalPlaybackTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    /// 6 s stereo MP3 sines of kTones at `folder` under the root.
    void tones(const std::string& folder, const std::string& prefix) {
        std::filesystem::create_directories(root.file(folder));
        for (const int hz : kTones) {
            vela::test::ffmpeg({"-f", "lavfi", "-i",
                                "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=6", "-ac", "2",
                                "-c:a", "libmp3lame", "-b:a", "128k",
                                root.file(folder + "/" + prefix + std::to_string(hz) + ".mp3")});
        }
    }
    /// The failover playlist, <R>/mnt/data/music/playlist.m3u, over kTones.
    void failoverPlaylist() {
        tones("/mnt/data/music", "tone-");
        std::string m3u = "#EXTM3U\n";
        for (const int hz : kTones) {
            m3u += "tone-" + std::to_string(hz) + ".mp3\n";
        }
        root.writeFile("/mnt/data/music/playlist.m3u", m3u);
    }
    /// The package "application" with the portal, the main URL (none when
    /// empty), full volume and these further options.
    void configureWith(const std::string& mainUrl, const std::string& mainOptions, const std::string& audioOptions) {
        root.writeUciPackage("application",
                             "config settings 'main_config'\n\toption backend_url '" + portal.url() + "'\n" +
                                 (mainUrl.empty() ? "" : "\toption playback_url '" + mainUrl + "'\n") + mainOptions +
                                 "\nconfig settings 'audio'\n\toption player_volume_percent '100'\n" + audioOptions);
    }
    /// Whether any of kTones gets above -25 dB within the time.
    bool tonesPlay(std::chrono::seconds within) const {
        return vela::test::eventually(
            [&] {
                for (const int hz : kTones) {
                    if (levelNow(hz) > -25.0) {
                        return true;
                    }
                }
                return false;
            },
            within * kSlowdown);
    }
    void stopsWithZero() {
        const vela::test::ExitStatus status = stop();
        EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
        run.reset();
    }
};

// Without a main stream the failover playlist plays, its entries cross-faded
// over the configured time.
TEST_F(SonarcLocalPlaybackTest, FailoverTracksPlayCrossFaded) {
    failoverPlaylist();
    configureWith("", "", "\toption local_crossfade_ms '3000'\n");
    start({kTimings});
    ASSERT_TRUE(tonesPlay(30s)) << run->describe();
    const double first = recorded();
    std::this_thread::sleep_for(20s);
    const double end = recorded() - 0.5;
    std::vector<BandTrace> bands;
    for (const int hz : kTones) {
        bands.push_back(band(hz));
    }
    stopsWithZero();
    if (kSlowdown > 1) {
        return;
    }
    // Each tone sounds (above -55 dB, 30 dB below its level) for its length, and the next one starts
    // when the fade of the last begins.
    struct Sounding {
        double on;
        double off;
    };
    std::vector<Sounding> sounding;
    for (const BandTrace& b : bands) {
        // From the first silence on: a tone sounding at the start has no onset.
        double on = -1.0;
        bool silent = false;
        for (double t = first; t < end; t += BandTrace::kStep) {
            const bool above = b.at(t) > -55.0;
            if (above && silent && on < 0) {
                on = t;
            } else if (!above && on >= 0) {
                sounding.push_back({on, t});
                on = -1.0;
            }
            silent = silent || !above;
        }
    }
    std::sort(sounding.begin(), sounding.end(), [](const Sounding& x, const Sounding& y) { return x.on < y.on; });
    std::vector<double> overlaps;
    for (std::size_t i = 1; i < sounding.size(); ++i) {
        overlaps.push_back(sounding[i - 1].off - sounding[i].on);
    }
    ASSERT_GE(overlaps.size(), 2u);
    for (const double overlap : overlaps) {
        EXPECT_NEAR(overlap, 3.0, 0.3);
    }
}

// A main stream that is lost gives way to the failover playlist.
TEST_F(SonarcLocalPlaybackTest, LostMainBringsTheFailoverTracks) {
    failoverPlaylist();
    feed({kA});
    configureWith(url(kA), "", "\toption local_crossfade_ms '0'\n");
    start({kTimings});
    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    std::this_thread::sleep_for(kTracksDelay + 2s); // past the failover tracks' first wait
    icecast.stopSource(kA.path);
    EXPECT_TRUE(tonesPlay(35s)) << run->describe();
    EXPECT_LT(levelNow(kA.hz), -40.0);
    stopsWithZero();
}

// The USB tracks, when enabled, play over the main stream.
TEST_F(SonarcLocalPlaybackTest, UsbTracksReplaceTheMainStream) {
    tones("/tmp/sonarc/local-tracks", "usb-");
    feed({kA});
    configureWith(url(kA), "\toption enable_usb_tracks 'true'\n", "\toption local_crossfade_ms '0'\n");
    // The sources' first refresh, 20 s after start, lets the main stream play
    // before the tracks are read.
    start();
    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    EXPECT_TRUE(tonesPlay(30s)) << run->describe();
    EXPECT_TRUE(vela::test::eventually([&] { return levelNow(kA.hz) < -40.0; }, 10s * kSlowdown, kLevelPoll))
        << run->describe();
    stopsWithZero();
}

} // namespace
