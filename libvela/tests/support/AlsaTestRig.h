#pragma once

#include "PeerProcess.h"
#include "TestDirectory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

/// ALSA devices for tests, without a sound card: a private asoundrc selected
/// through ALSA_CONFIG_PATH (the stock definitions such as "null" stay).
/// Defines, with their files in the rig's directory:
///   "raw_out"  a file PCM over null recording to raw_out.raw (unpaced);
///   "fixed48"  a plug over null fixed at 48 kHz stereo S16_LE;
///   "pa_out"   the private PulseAudio's null sink (paced; needs startPulse);
///   "tee"      a file PCM over pa_out recording to tee.raw (paced);
///   "test_in"  a file PCM over null capturing the bytes of test_in.raw
///              (unpaced; past the file's end reads leave stale buffers);
///   "pa_sine"  the private PulseAudio's 440 Hz 48 kHz sine source (paced);
///   "pa_monitor" what the private PulseAudio's null sink plays (paced);
///   "pa_mixer" (ctl) the private PulseAudio's mixer: Master, 0..65536.
/// One rig at a time per process.
class AlsaTestRig {
public:
    AlsaTestRig();
    /// Stops the PulseAudio daemon if it was started.
    ~AlsaTestRig();
    AlsaTestRig(const AlsaTestRig&) = delete;
    AlsaTestRig& operator=(const AlsaTestRig&) = delete;

    /// Starts a private PulseAudio daemon with a 48 kHz stereo null sink
    /// "testsink" and a 440 Hz sine source "sine440", and waits until it answers; throws std::runtime_error when it does not.
    void startPulse();
    void stopPulse();
    /// Kills the daemon as a crash would; startPulse() brings it back on the
    /// same socket (clients keep their server address meanwhile).
    void killPulse();

    const TestDirectory& dir() const { return directory; }
    std::string rawOutPath() const { return directory.file("raw_out.raw"); }
    std::string teePath() const { return directory.file("tee.raw"); }
    /// What "test_in" captures; write it (writeRawS16) before opening.
    std::string testInPath() const { return directory.file("test_in.raw"); }

private:
    TestDirectory directory;
    std::unique_ptr<PeerProcess> pulse;
};

/// The bytes of a file ("" when it cannot be read).
std::string readBinaryFile(const std::string& path);

/// Length in seconds of the tone in a 48 kHz stereo S16 raw recording, with
/// leading and trailing silence cut (sox). With `dropGaps`, silent gaps inside
/// do not count either: the recording is cut into 1 ms blocks and the blocks
/// whose peak reaches 0.5 % of full scale are counted.
double toneSeconds(const std::string& rawPath, bool dropGaps = false);
/// The 48 kHz stereo samples without their silent 1 ms blocks.
std::vector<std::int16_t> withoutGaps(const std::vector<std::int16_t>& samples);

} // namespace vela::test
