#pragma once

#include "PeerProcess.h"
#include "TestDirectory.h"

#include <cstdint>
#include <map>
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
/// addPacedDevice() adds devices of the paced test PCM (see there).
/// One rig at a time per process.
class AlsaTestRig {
public:
    AlsaTestRig();
    /// Stops the PulseAudio daemon if it was started.
    ~AlsaTestRig();
    AlsaTestRig(const AlsaTestRig&) = delete;
    AlsaTestRig& operator=(const AlsaTestRig&) = delete;

    /// Starts a private PulseAudio daemon with a 48 kHz stereo null sink
    /// "testsink" and a 440 Hz sine source "sine440", and waits until it answers; throws std::runtime_error when it
    /// does not.
    void startPulse();
    void stopPulse();
    /// Kills the daemon as a crash would; startPulse() brings it back on the
    /// same socket (clients keep their server address meanwhile).
    void killPulse();
    /// Stops the daemon in its tracks (SIGSTOP), or lets it go on (SIGCONT):
    /// its clients' devices stall meanwhile.
    void freezePulse(bool frozen);

    /// Defines PCM `name` (not one of alsa.conf's own, such as "file") on the paced test PCM: a device without
    /// hardware, paced by the monotonic clock. Options, written as given:
    ///   ppm        signed skew: the device runs that much fast (default 0);
    ///   source     capture: "sine" (frequency Hz, default 997; level dBFS,
    ///              default -6), "file" (infile: raw S16LE at the stream's
    ///              channels, looped) or "timecode" (left carries the device's
    ///              frame count's low 15 bits, right the next 15);
    ///   outfile    playback: raw S16LE of what plays, truncated at open;
    ///   decode     playback: a file where, every 100 ms, a line
    ///              "<monotonic ns the frame plays> <capture count it carries>";
    ///   stats      a file of lines "time= start= ppm= device= client= xruns="
    ///              every 100 ms, at a run's end and at close (device and
    ///              client count frames this run; each open appends);
    ///   control    a file re-read when it changes: "ppm N", "stall MS" (capture
    ///              delivers nothing, and the frames of that time are lost),
    ///              "wedge MS" (playback takes nothing and its descriptor
    ///              stays quiet for MS, or until the device is prepared
    ///              again; then the lost time is an underrun), "xrun",
    ///              "unplug" (the open handle fails; opens fail while the
    ///              file says so), "replug";
    ///   exclusive  "on" by default: a second open in any process gets EBUSY.
    /// The capture count of a device is frames since the monotonic clock's
    /// origin at its skewed rate: count / (rate (1 + ppm/1e6)) s is when a
    /// frame was captured. alsa-lib reads its configuration once per process:
    /// add every device before the first open.
    void addPacedDevice(const std::string& name, const std::map<std::string, std::string>& options);
    /// Writes a command to the control file `path` at once (a rename).
    void sendPacedControl(const std::string& path, const std::string& command) const;

    const TestDirectory& dir() const { return directory; }
    std::string rawOutPath() const { return directory.file("raw_out.raw"); }
    std::string teePath() const { return directory.file("tee.raw"); }
    /// What "test_in" captures; write it (writeRawS16) before opening.
    std::string testInPath() const { return directory.file("test_in.raw"); }

private:
    void writeConfig() const;

    TestDirectory directory;
    std::string pacedDevices;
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
