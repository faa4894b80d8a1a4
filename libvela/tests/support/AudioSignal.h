#pragma once

#include "FrameFormat.h"
#include "audio/AudioFrame.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vela::test {

/// A frame of S16I or S32I samples taken from `samples` (interleaved 16-bit
/// values, S32I scaled by 2^16), starting at sample frame `first`.
AudioFrame makeFrameFrom(const FrameFormat& format, const std::vector<std::int16_t>& samples, std::int64_t first,
                         int nbSamples, std::int64_t pts = 0);

/// `count` interleaved sample frames of a sine on every channel, peak
/// `amplitude` (16-bit units), starting at running index `first`.
std::vector<std::int16_t> sineSamples(int channels, int sampleRate, double frequency, double amplitude,
                                      std::int64_t count, std::int64_t first = 0);

/// Interleaved 16-bit samples of S16I frames (or S16P, interleaved here).
std::vector<std::int16_t> samplesOf(const AVFrame* frame);
void appendSamples(std::vector<std::int16_t>& to, const AVFrame* frame);

/// Root mean square of interleaved samples, in 16-bit units.
double rms(const std::vector<std::int16_t>& samples);
double rmsOf(const AVFrame* frame);
inline double ratioDb(double a, double b) {
    return 20.0 * std::log10(a / b);
}

/// Runs a shell command; returns its standard output. The exit status goes to
/// `status` (when given).
std::string runCommand(const std::string& command, int* status = nullptr);

/// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::vector<std::int16_t> readRawS16(const std::string& path);
void writeRawS16(const std::string& path, const std::vector<std::int16_t>& samples);

/// Level in dBFS (RMS; -inf for silence) of one channel of raw S16 audio in the
/// band [lowHz, highHz], per window of `windowSeconds`, the windows starting
/// every `stepSeconds` from the file's start. The band-pass is sox's "sinc"
/// run once over the whole file, so windows carry no filter start-up; its
/// 100 Hz transition bands keep the smear short (about 25 ms each way), read
/// a tone inside the band within 0.25 dB and attenuate one 200 Hz outside it
/// by more than 80 dB. (A bare
/// "sinc 420-460" loses 20 dB of a 440 Hz tone and keeps 660 Hz only 7 dB
/// below it.)
std::vector<double> bandLevelsDb(const std::string& rawPath, int sampleRate, int channels, double lowHz, double highHz,
                                 double windowSeconds, double stepSeconds, int channel = 1);

/// Copies the last `seconds` of a raw S16 recording that may still be growing
/// (all of it when shorter, whole frames only) to `tailPath`; returns the
/// copy's length in seconds.
double copyTail(const std::string& rawPath, int sampleRate, int channels, double seconds, const std::string& tailPath);

/// The strongest FFT bin (sox "stat -freq") of one channel of raw S16 audio, in Hz.
double peakFrequency(const std::string& rawPath, int sampleRate, int channels, int channel = 1);

} // namespace vela::test
