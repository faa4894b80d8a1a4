#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vela {
class AudioPacket;
}

namespace vela::test {

/// Runs a program without a shell and returns its standard output; throws
/// std::runtime_error (with its standard error) when it exits non-zero.
std::string runTool(const std::string& program, const std::vector<std::string>& args);

/// ffmpeg -nostdin -v error -y ARGS.
void ffmpeg(const std::vector<std::string>& args);

/// A `seconds` long 1 kHz sine at 44.1 kHz, `channels` channels, encoded
/// with `codecArgs` (e.g. {"-c:a", "libmp3lame", "-b:a", "128k"}) into `path`.
void makeSine(const std::string& path, const std::vector<std::string>& codecArgs, double seconds = 2, int channels = 2,
              int rate = 44100, const std::vector<std::string>& extraArgs = {});

/// FFmpeg's own decode of `path` to interleaved s16 (first audio stream, or
/// what `mapArgs` selects).
std::vector<std::int16_t> referenceDecode(const std::string& path, const std::vector<std::string>& mapArgs = {});

/// Every packet of the chosen stream of a local file, read with StreamInput.
std::vector<AudioPacket> readPackets(const std::string& path);

/// Largest absolute sample difference, or -1 when the lengths differ.
int maxDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b);

/// Frequency (Hz) of the strongest spectral peak of one channel of
/// interleaved s16 audio (a plain DFT scan in 1 Hz steps around 50..4000 Hz).
double peakFrequency(const std::vector<std::int16_t>& samples, int channels, int rate);

} // namespace vela::test
