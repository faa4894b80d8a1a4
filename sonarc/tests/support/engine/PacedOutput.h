#pragma once

#include "engine/MixingEngine.h"

#include "AlsaTestRig.h"
#include "Sanitizers.h"
#include "UndisturbedRun.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vela {
class AlsaSink;
class AudioGain;
class FrameSink;
} // namespace vela

namespace sonarc::test {

// The thread sanitizer slows every thread several times over: there the runs
// look for races, and their timing and levels are not judged.
inline constexpr bool kTimingHolds = !vela::test::kThreadSanitized;

/// Levels of one band of a recording, one 250 ms window every 50 ms; times in
/// seconds from the recording's start, a window named by its centre.
class BandTrace {
public:
    static constexpr double kWindow = 0.25;
    static constexpr double kStep = 0.05;

    explicit BandTrace(std::vector<double> levelsDb) : levels(std::move(levelsDb)) {}

    /// The level of the window centred nearest to `t`.
    double at(double t) const;
    /// The first centre at or after `from` whose level is above (below) `db`;
    /// -1 when there is none.
    double firstAbove(double from, double db) const;
    double firstBelow(double from, double db) const;

private:
    std::vector<double> levels;
};

/// The engine's output into the private PulseAudio through the rig's "tee"
/// device, which records what is played, paced by the null sink:
/// MixingEngine -> AudioGain (main volume, 1.0) -> AlsaSink("tee", S16I
/// stereo 48 kHz, 500 ms buffer, 1024-frame periods).
class PacedOutput {
public:
    /// Starts PulseAudio; throws when it does not come up. Without an engine
    /// the test connects a chain of its own to device().
    explicit PacedOutput(bool withEngine = true);
    /// Destroys the engine, then the sink and the daemon.
    ~PacedOutput();

    const std::shared_ptr<MixingEngine>& engine() const { return mixing; }
    std::shared_ptr<vela::FrameSink> device() const;
    /// The place in the recording of the audio written now, in seconds.
    double position() const;
    int xruns() const;
    /// Plays one more device buffer, then releases the engine (flushing the
    /// output) so the recording holds everything written before the call.
    /// Without an engine, call it while the test's chain still plays.
    void finish();
    /// The band centre ± 40 Hz of channel 1 of the recording (of everything
    /// written before the call).
    BandTrace band(double centreHz) const;
    /// The strongest frequency of the recording between two places (s).
    double peakFrequency(double from, double to) const;
    /// The longest stretch (s) between two places in which every sample of
    /// channel 1 stays within ±`quiet` (16-bit units): a gap in a tone.
    double longestQuiet(double from, double to, int quiet = 64) const;

private:
    /// The frames of the recording between two places (s), interleaved.
    std::vector<std::int16_t> samples(double from, double to) const;
    /// Returns once a device buffer more has been written, so the recording
    /// holds what was written before.
    void letBufferThrough() const;

    vela::test::AlsaTestRig rig;
    std::shared_ptr<vela::AlsaSink> sink;
    std::shared_ptr<vela::AudioGain> volume;
    std::shared_ptr<MixingEngine> mixing;
    bool finished = false;
};

/// Runs `run` on a new `output` until a run plays without an underrun of the
/// device, three runs at most (`runUntilUndisturbed`): a busy machine that
/// held the writer or the sound server off past the buffer proves nothing
/// about the engine. `release` first lets go of what the last run left
/// holding the output.
template <typename Release, typename Run>
void playUntilNoUnderrun(std::optional<PacedOutput>& output, Release release, Run run) {
    vela::test::runUntilUndisturbed(
        3,
        [&] {
            release();
            output.reset();
            output.emplace();
            run();
        },
        [&] { return kTimingHolds && output->xruns() > 0; });
}

/// The same with a new `manager` on the new output's engine for each run.
template <typename Manager, typename Release, typename Run>
void playUntilNoUnderrun(std::optional<PacedOutput>& output, std::unique_ptr<Manager>& manager, Release release,
                         Run run) {
    playUntilNoUnderrun(
        output,
        [&] {
            manager.reset();
            release();
        },
        [&] {
            manager = std::make_unique<Manager>(output->engine());
            run();
        });
}

/// The level in dBFS of a sine of `amplitude` peak (16-bit units).
double sineLevelDb(double amplitude);

} // namespace sonarc::test
