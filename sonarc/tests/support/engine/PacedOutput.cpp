/*
 * Plays the engine's output through a paced device and measures the raw recording that comes out.
 * Places in that recording are seconds derived from the sink's sample count, so position() taken
 * while playing can later be passed to the measuring calls. Each of these first waits until a
 * further buffer has pushed the earlier audio into the file, which needs something still writing
 * unless finish() has run.
 */
#include "engine/PacedOutput.h"

#include "engine/ScriptedSource.h"

#include "AudioSignal.h"
#include "MediaTools.h"
#include "audio/AlsaSink.h"
#include "audio/AudioGain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace sonarc::test {

namespace {

// The device buffer sonarc opens by default: a loaded test machine must not
// starve a device that the product would have kept fed.
constexpr unsigned int kBufferFrames = 24000;
constexpr unsigned int kPeriodFrames = 1024;

} // namespace

double BandTrace::at(double t) const {
    // Window i covers i * kStep to i * kStep + kWindow, so its centre lies half a window later: t
    // = 0.325 gives (0.325 - 0.125) / 0.05 = 4, the window from 0.2 to 0.45 s. Places outside the
    // trace read as minus infinity, which passes for silence.
    const long index = std::lround((t - kWindow / 2) / kStep);
    if (index < 0 || index >= static_cast<long>(levels.size())) {
        return -HUGE_VAL;
    }
    return levels[static_cast<std::size_t>(index)];
}

double BandTrace::firstAbove(double from, double db) const {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double centre = static_cast<double>(i) * kStep + kWindow / 2;
        if (centre >= from && levels[i] > db) {
            return centre;
        }
    }
    return -1.0;
}

double BandTrace::firstBelow(double from, double db) const {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double centre = static_cast<double>(i) * kStep + kWindow / 2;
        if (centre >= from && levels[i] < db) {
            return centre;
        }
    }
    return -1.0;
}

PacedOutput::PacedOutput(bool withEngine) {
    // The daemon must be up before the sink for "tee" is made, as that device plays into it.
    rig.startPulse();
    const vela::FrameFormat& format = engineTestFormat();
    sink = std::make_shared<vela::AlsaSink>("tee", format, kBufferFrames, kPeriodFrames);
    if (withEngine) {
        volume = std::make_shared<vela::AudioGain>(format);
        volume->setFrameSink(sink);
        mixing = std::make_shared<MixingEngine>(volume, format);
    }
}

std::shared_ptr<vela::FrameSink> PacedOutput::device() const {
    return sink;
}

PacedOutput::~PacedOutput() {
    finish();
}

void PacedOutput::finish() {
    if (finished) {
        return;
    }
    // The engine has to be alive here, since its writing is what moves position() on. The flag is
    // set last because letBufferThrough() returns at once when it is set.
    letBufferThrough();
    mixing.reset();
    finished = true;
}

void PacedOutput::letBufferThrough() const {
    if (finished) {
        return; // the recording is complete
    }
    // The recording file takes what is written a buffer at a time, and what it
    // still holds when the device closes is lost.
    const double until =
        position() + static_cast<double>(kBufferFrames + kPeriodFrames) / engineTestFormat().sampleRate();
    // When nothing writes any more the position stands still; the wait then ends after 5 s without
    // an error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (position() < until && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

double PacedOutput::position() const {
    return static_cast<double>(sink->getSampleCount()) / engineTestFormat().sampleRate();
}

int PacedOutput::xruns() const {
    return sink->getNumXruns();
}

BandTrace PacedOutput::band(double centreHz) const {
    letBufferThrough();
    return BandTrace(vela::test::bandLevelsDb(rig.teePath(), 48000, 2, centreHz - 40.0, centreHz + 40.0,
                                              BandTrace::kWindow, BandTrace::kStep));
}

std::vector<std::int16_t> PacedOutput::samples(double from, double to) const {
    letBufferThrough();
    const std::string raw = vela::test::readBinaryFile(rig.teePath());
    const std::size_t frameBytes = 2 * sizeof(std::int16_t);
    // A stereo frame is 4 bytes, so from = 0.5 starts at frame 24000, byte 96000. Both ends are
    // clamped to the whole frames in the file, and an empty or reversed range gives no samples.
    // Places must not be negative, as they are cast to an unsigned type.
    const std::size_t begin = std::min(raw.size() / frameBytes, static_cast<std::size_t>(from * 48000.0));
    const std::size_t end = std::min(raw.size() / frameBytes, static_cast<std::size_t>(to * 48000.0));
    std::vector<std::int16_t> frames(end > begin ? (end - begin) * 2 : 0);
    std::memcpy(frames.data(), raw.data() + begin * frameBytes, frames.size() * sizeof(std::int16_t));
    return frames;
}

double PacedOutput::peakFrequency(double from, double to) const {
    return vela::test::peakFrequency(samples(from, to), 2, 48000);
}

double PacedOutput::longestQuiet(double from, double to, int quiet) const {
    const std::vector<std::int16_t> frames = samples(from, to);
    std::size_t longest = 0;
    std::size_t run = 0;
    // Steps by two to look at channel 1 only. A louder sample resets the run, so 4800 quiet frames
    // in a row count as 0.1 s but two separate halves as 0.05 s.
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        run = std::abs(frames[i]) <= quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 48000.0;
}

double sineLevelDb(double amplitude) {
    // The level is the RMS value against 32768, so a full-scale sine gives about -3 dB, not 0, and
    // 16384 gives about -9 dB.
    return 20.0 * std::log10(amplitude / std::sqrt(2.0) / 32768.0);
}

} // namespace sonarc::test
