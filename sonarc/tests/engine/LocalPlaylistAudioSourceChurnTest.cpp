// ctest-labels: threads
// ctest-timeout: 600
// ctest-long: LocalPlaylistAudioSourceChurnTest.BrokenSticksLeaveNothingBehindOverFourRounds
// Local playlist sources on broken sticks, opened, disturbed while they play
// and closed, over and over: no crash, no spin, and no thread or memory left
// behind once their jobs have ended.
#include "engine/LocalPlaylistAudioSource.h"

#include "engine/PacedSink.h"
#include "engine/ScriptedSource.h"
#include "engine/SourceStepper.h"

#include "Eventually.h"
#include "Executors.h"
#include "LibraryInit.h"
#include "MediaTools.h"
#include "PeerProcess.h"
#include "ResidentMemory.h"
#include "TestDirectory.h"
#include "audio/FrameSinkAdapter.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sonarc::test::engineTestFormat;
using sonarc::test::kStepBound;
using vela::test::eventually;
using S = AudioSourceState;
namespace fs = std::filesystem;

/// Resident memory once every thread's malloc arena has given back what it
/// holds free: long playlists copied on many threads leave arenas full of
/// freed memory that plain resident counts mistake for a leak.
long liveResidentKiB() {
    malloc_trim(0);
    return vela::test::currentResidentKiB();
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class LocalPlaylistAudioSourceChurnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One malloc arena: each arena keeps pages that resident counts see,
        // and how many arenas there are depends on how many threads met in
        // malloc at once, which a busy machine decides (beside a busy loop
        // per core: 3.8 MB more after the rounds with arenas, 0.5 MB with one).
        mallopt(M_ARENA_MAX, 1);
        vela::initializeCoreLib();
        vela::initializeAudioLib();
    }
    void SetUp() override {
        // Only errors: thousands of lines otherwise.
        Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR);
        vela::test::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2", "-c:a",
                            "libmp3lame", "-b:a", "128k", media.file("tone.mp3")});
    }
    void TearDown() override {
        // As main does at its end: joins the sources' job executor.
        vela::Executors::shutdown();
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    }

    /// A fresh stick folder with `count` copies of the tone.
    std::string stick(const std::string& name, int count) const {
        const std::string folder = media.file(name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            fs::copy_file(media.file("tone.mp3"), folder + "/t" + std::to_string(i) + ".mp3");
        }
        return folder;
    }

    struct Case {
        const char* name;
        /// Makes the path the source is given.
        std::function<std::string()> make;
        /// Done to it while the source is open.
        std::function<void(const std::string&)> disturb;
    };
    std::vector<Case> cases() const {
        const auto nothing = [](const std::string&) {};
        return {
            {"missing, then created", [&] { return media.file("late"); },
             [&](const std::string& path) {
                 fs::remove_all(path);
                 fs::create_directories(path);
                 fs::copy_file(media.file("tone.mp3"), path + "/a.mp3");
             }},
            {"a file for a folder", [&] { return media.file("tone.mp3"); }, nothing},
            {"empty folder", [&] { return stick("empty", 0); }, nothing},
            {"no audio",
             [&] {
                 const std::string folder = stick("texts", 0);
                 vela::test::writeTextFile(folder + "/fake.mp3", "no audio\n");
                 return folder;
             },
             nothing},
            {"dead m3u",
             [&] {
                 vela::test::writeTextFile(media.file("dead.m3u"), "gone.mp3\n/nowhere/x.flac\n");
                 return media.file("dead.m3u");
             },
             nothing},
            {"10,000 entries",
             [&] {
                 std::string m3u;
                 for (int i = 0; i < 10000; ++i) {
                     m3u += "gone" + std::to_string(i) + ".mp3\n";
                 }
                 vela::test::writeTextFile(media.file("many.m3u"), m3u + "tone.mp3\n");
                 return media.file("many.m3u");
             },
             nothing},
            {"unreadable files",
             [&] {
                 const std::string folder = stick("locked", 2);
                 fs::permissions(folder + "/t0.mp3", fs::perms::none);
                 return folder;
             },
             nothing},
            {"symlink loops",
             [&] {
                 const std::string folder = stick("loops", 1);
                 fs::create_symlink(folder + "/loop.mp3", folder + "/loop.mp3");
                 fs::create_directory_symlink(folder, folder + "/self.mp3");
                 return folder;
             },
             nothing},
            {"files deleted", [&] { return stick("deleted", 3); },
             [](const std::string& path) {
                 for (const auto& entry : fs::directory_iterator(path)) {
                     fs::remove(entry.path());
                 }
             }},
            {"files renamed", [&] { return stick("renamed", 3); },
             [](const std::string& path) {
                 for (int i = 0; i < 3; ++i) {
                     fs::rename(path + "/t" + std::to_string(i) + ".mp3", path + "/r" + std::to_string(i) + ".mp3");
                 }
             }},
            {"files rewritten", [&] { return stick("rewritten", 3); },
             [&](const std::string& path) {
                 for (int i = 0; i < 3; ++i) {
                     vela::test::writeTextFile(path + "/t" + std::to_string(i) + ".mp3", "gone bad\n");
                 }
             }},
            {"folder removed", [&] { return stick("removed", 3); },
             [](const std::string& path) { fs::remove_all(path); }},
        };
    }

    /// Each case once: opened, probed, played, disturbed, closed, dropped.
    void churn(int round) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string path = c.make();
            auto source = std::make_shared<LocalPlaylistAudioSource>(path, engineTestFormat(), "churn");
            static_cast<void>(source->setCrossFadeTime(round % 2 == 0 ? 0 : 300));
            {
                sonarc::test::SourceStepper stepper(source);
                EXPECT_TRUE(source->open().ok);
                source->refresh();
                if (eventually([&] { return source->getState() == S::READY; }, 1500ms)) {
                    EXPECT_TRUE(source->play(sink.sink()).ok);
                }
                std::this_thread::sleep_for(300ms);
                c.disturb(path);
                std::this_thread::sleep_for(700ms);
                source->refresh();
                std::this_thread::sleep_for(300ms);
                EXPECT_LT(stepper.longestStep(), kStepBound);
            }
            source->close();
        }
    }

    void churnLeavesNothingBehind(int rounds);

    vela::test::TestDirectory media;
    sonarc::test::PacedSink sink{engineTestFormat()};
};

/// A warm-up round, then `rounds` rounds judged: no spinning thread, and no
/// thread or memory left once the jobs have ended.
void LocalPlaylistAudioSourceChurnTest::churnLeavesNothingBehind(int rounds) {
    // A first round brings the pools and the libraries' caches to their size.
    churn(0);
    std::this_thread::sleep_for(5s);
    const int threadsBefore = vela::test::threadCount();
    const long residentBefore = liveResidentKiB();
    const double cpuBefore = processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();

    for (int round = 1; round <= rounds; ++round) {
        churn(round);
    }
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!vela::test::kSanitized) {
        EXPECT_LT(processCpuSeconds() - cpuBefore, wallSeconds) << "no spinning thread";
    }
    EXPECT_TRUE(eventually([&] { return vela::test::threadCount() <= threadsBefore; }, 60s))
        << vela::test::threadCount() << " threads, " << threadsBefore << " before";
    if (vela::test::kResidentBoundsHold) {
        EXPECT_LT(liveResidentKiB(), residentBefore * 11 / 10) << residentBefore << " KiB before";
    }
}

// Two judged rounds: one with each cross-fade setting.
TEST_F(LocalPlaylistAudioSourceChurnTest, BrokenSticksLeaveNothingBehind) {
    churnLeavesNothingBehind(2);
}

TEST_F(LocalPlaylistAudioSourceChurnTest, BrokenSticksLeaveNothingBehindOverFourRounds) {
    churnLeavesNothingBehind(4);
}

} // namespace
