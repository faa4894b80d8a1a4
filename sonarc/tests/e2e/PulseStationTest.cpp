// ctest-labels: e2e
// ctest-timeout: 400
// A station played straight through the PulseAudio plug-in, the portal out
// of reach, the sink's monitor recorded as a listener would: the process is
// stopped twice for 1.5 s (a busy or debugged device), and the sound comes
// back after each stop and stays.
#include "PlayingDevice.h"

#include "AudioSignal.h"
#include "Eventually.h"
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vela::test::eventually;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
constexpr double kBytesPerSecond = 48000.0 * 4;
constexpr double kSilentDb = -40.0; // the tone is near -24 dB, silence far below
/// How long a stop may keep the sound away: the stop itself, then the
/// device's recovery and its buffer filling up again.
constexpr double kStopGap = 1.5 + 3.0;

class PulseStationTest : public ::testing::Test, protected sonarc::test::PlayingDevice {
protected:
    PulseStationTest() {
        root.setProperty("alsa_out.name", "pa_out");
        // Nothing listens on the discard port: every connect is refused.
        root.writeUciPackage("application", "config settings 'main_config'\n"
                                            "\toption backend_url 'ws://127.0.0.1:9/'\n"
                                            "\toption playback_url '" +
                                                url(sonarc::test::kMountA) +
                                                "'\n"
                                                "\nconfig settings 'audio'\n"
                                                "\toption player_volume_percent '100'\n");
    }

    /// The null sink's monitor, as a listener with a short latency records it.
    void startRecorder() {
        recorder =
            vela::test::PeerProcess::launch({"/usr/bin/parecord", "--latency-msec=20", "--device=testsink.monitor",
                                             "--raw", "--format=s16le", "--rate=48000", "--channels=2", recording},
                                            rig.dir().file("parecord.out"), rig.dir().file("parecord.err"));
    }

    double seconds() const {
        struct stat info {};
        return ::stat(recording.c_str(), &info) == 0 ? info.st_size / kBytesPerSecond : 0.0;
    }

    sonarc::test::BandTrace trace() const {
        const int hz = sonarc::test::kMountA.hz;
        return sonarc::test::BandTrace(vela::test::bandLevelsDb(recording, 48000, 2, hz - 40.0, hz + 40.0,
                                                                sonarc::test::BandTrace::kWindow,
                                                                sonarc::test::BandTrace::kStep));
    }

    /// Waits until `more` seconds more are recorded.
    void playFor(double more) {
        const double until = seconds() + more;
        ASSERT_TRUE(eventually([&] { return seconds() >= until; }, std::chrono::seconds(static_cast<int>(more) + 10)))
            << "the recorder stalled\n"
            << run->log();
    }

    /// SIGSTOP for 1.5 s, then SIGCONT; returns where the recording was.
    double stopTheProcess() {
        const double at = seconds();
        run->process().sendSignal(SIGSTOP);
        std::this_thread::sleep_for(1500ms);
        run->process().sendSignal(SIGCONT);
        return at;
    }

    const std::string recording = rig.dir().file("monitor.raw");
    std::unique_ptr<vela::test::PeerProcess> recorder;
};

TEST_F(PulseStationTest, SoundComesBackAfterEachStopOfTheProcess) {
    feed({sonarc::test::kMountA});
    writeCurrent(channelJson(sonarc::test::kMountA));
    startRecorder();
    start();
    ASSERT_TRUE(
        eventually([&] { return seconds() > 1.0 && trace().firstAbove(0, -25.0) >= 0; }, 40s * kSlowdown, 500ms))
        << run->log();
    const double soundFrom = trace().firstAbove(0, -25.0);

    playFor(20);
    const double firstStop = stopTheProcess();
    playFor(30);
    const double secondStop = stopTheProcess();
    playFor(std::max(30.0, soundFrom + 90.0 - seconds()));

    // The recording grows on: the levels cover at least what was there before them.
    const double end = seconds() - 1.0;
    const sonarc::test::BandTrace levels = trace();
    std::vector<double> silent;
    for (double t = soundFrom + 1.0; t <= end; t += sonarc::test::BandTrace::kWindow) {
        const bool inStop = (t >= firstStop - 0.5 && t <= firstStop + kStopGap) ||
                            (t >= secondStop - 0.5 && t <= secondStop + kStopGap);
        if (!inStop && levels.at(t) < kSilentDb) {
            silent.push_back(t);
        }
    }
    std::string at;
    for (const double t : silent) {
        at += " " + std::to_string(t).substr(0, std::to_string(t).find('.') + 2);
    }
    EXPECT_TRUE(silent.empty()) << silent.size() << " silent windows after the sound came at " << soundFrom
                                << " s (stops at " << firstStop << " s and " << secondStop << " s):" << at << "\n"
                                << run->log();
}

} // namespace
