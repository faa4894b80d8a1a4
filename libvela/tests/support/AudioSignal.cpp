/*
 * Makes, converts and measures 16-bit test audio. Interleaved vectors of 16-bit values are the
 * common form: they are generated as sines or taken from frames and raw files, and can be turned
 * into frames, written out or measured. Raw files have no header, so callers must pass the
 * matching rate and channel count themselves. The frequency measurements run sox through a shell;
 * the band levels filter into a temporary file first and compute the RMS here.
 */
#include "AudioSignal.h"

#include "FrameFactory.h"

#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace vela::test {

AudioFrame makeFrameFrom(const FrameFormat& format, const std::vector<std::int16_t>& samples, std::int64_t first,
                         int nbSamples, std::int64_t pts) {
    AudioFrame audio = allocateFrame(format, nbSamples, pts);
    AVFrame* frame = audio.frame;
    const int channels = format.numChannels();
    // Positions are in sample frames, the vector in single values: first 10 with 32 stereo samples
    // gives offset 20 and count 64, so at least 84 values are needed.
    const std::size_t offset = static_cast<std::size_t>(first) * channels;
    const std::size_t count = static_cast<std::size_t>(nbSamples) * channels;
    if (offset + count > samples.size()) {
        throw std::runtime_error("makeFrameFrom: not enough samples");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::int16_t value = samples[offset + i];
        switch (format.sampleFormat()) {
        case SampleFormat::S16I:
            reinterpret_cast<std::int16_t*>(frame->data[0])[i] = value;
            break;
        case SampleFormat::S32I:
            // Scaling by 2^16 just fits: -32768 becomes -2147483648, the lowest 32-bit value, and
            // 32767 becomes 2147418112.
            reinterpret_cast<std::int32_t*>(frame->data[0])[i] = value * 65536;
            break;
        default:
            throw std::runtime_error("makeFrameFrom: S16I or S32I only");
        }
    }
    return audio;
}

std::vector<std::int16_t> sineSamples(int channels, int sampleRate, double frequency, double amplitude,
                                      std::int64_t count, std::int64_t first) {
    std::vector<std::int16_t> samples;
    samples.reserve(static_cast<std::size_t>(count) * channels);
    for (std::int64_t i = 0; i < count; ++i) {
        // The phase follows the running index, so a call with first 480 continues a 480-frame
        // block begun at 0 without a jump.
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(first + i) / sampleRate;
        // The amplitude must stay within 32767, or the rounded value no longer fits 16 bits.
        const auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
        for (int c = 0; c < channels; ++c) {
            samples.push_back(value);
        }
    }
    return samples;
}

void appendSamples(std::vector<std::int16_t>& to, const AVFrame* frame) {
    const int channels = compat::frameChannels(frame);
    if (frame->format == AV_SAMPLE_FMT_S16) {
        const auto* data = reinterpret_cast<const std::int16_t*>(frame->data[0]);
        to.insert(to.end(), data, data + static_cast<std::size_t>(frame->nb_samples) * channels);
    } else if (frame->format == AV_SAMPLE_FMT_S16P) {
        // Planar audio has one plane per channel; the inner loop over channels yields left 0,
        // right 0, left 1, right 1. extended_data also reaches planes beyond the fixed size of
        // data.
        for (int i = 0; i < frame->nb_samples; ++i) {
            for (int c = 0; c < channels; ++c) {
                to.push_back(reinterpret_cast<const std::int16_t*>(frame->extended_data[c])[i]);
            }
        }
    } else {
        throw std::runtime_error("appendSamples: S16 frames only");
    }
}

std::vector<std::int16_t> samplesOf(const AVFrame* frame) {
    std::vector<std::int16_t> samples;
    appendSamples(samples, frame);
    return samples;
}

double rms(const std::vector<std::int16_t>& samples) {
    // Avoids dividing by zero; an empty recording counts as silence.
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::int16_t s : samples) {
        // Squares are summed as doubles because two full-scale squares of 2^30 already exceed a
        // 32-bit int.
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double rmsOf(const AVFrame* frame) {
    return rms(samplesOf(frame));
}

// Captures standard output only; callers that want error text add "2>&1" to the command. A failing
// command does not throw: its exit code goes to status, or -1 if the shell did not exit normally.
std::string runCommand(const std::string& command, int* status) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string output;
    char buffer[4096];
    std::size_t n;
    // Reads to the end before pclose, so a command with much output does not block on a full pipe.
    // Appending by length keeps zero bytes.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int rc = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return output;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/vela-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir() {
    // The error_code form does not throw on a file system error, which would end the program from
    // a destructor; a failed removal just leaves files behind.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::vector<std::int16_t> readRawS16(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An odd last byte is dropped: 7 bytes give 3 samples. A file that cannot be opened gives an
    // empty vector, and values are taken in the machine's byte order.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * 2),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

void writeRawS16(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

double copyTail(const std::string& rawPath, int sampleRate, int channels, double seconds, const std::string& tailPath) {
    const std::streamoff frameBytes = 2 * channels;
    // Opened at its end, so tellg gives the size. It is read once, and whatever a recorder appends
    // later is ignored.
    std::ifstream in(rawPath, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    // Cuts a half-written frame off: with 4-byte stereo frames, a size of 1003 ends at 1000.
    const std::streamoff end = size - size % frameBytes;
    // Rounded down to whole frames first: 0.5 s at 48000 Hz stereo is 24000 frames, or 96000
    // bytes. A shorter recording is copied from its start.
    const std::streamoff wanted = static_cast<std::streamoff>(seconds * sampleRate) * frameBytes;
    const std::streamoff begin = std::max<std::streamoff>(0, end - wanted);
    std::string bytes(static_cast<std::size_t>(end - begin), '\0');
    if (!bytes.empty()) {
        in.seekg(begin);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::ofstream(tailPath, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<double>(end - begin) / static_cast<double>(frameBytes * sampleRate);
}

double peakFrequency(const std::string& rawPath, int sampleRate, int channels, int channel) {
    std::ostringstream command;
    command << "sox -t raw -r " << sampleRate << " -e signed -b 16 -c " << channels << " '" << rawPath << "' -n remix "
            << channel << " stat -freq 2>&1";
    std::istringstream lines(runCommand(command.str()));
    std::string line;
    double bestFrequency = -1.0;
    double bestPower = -1.0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double frequency;
        double power;
        std::string rest;
        // Accepts only lines of exactly two numbers, which leaves out the text statistics sox
        // prints as well. The zero-frequency bin is skipped, so a constant offset cannot win; with
        // no usable line the result stays -1.
        if ((fields >> frequency >> power) && !(fields >> rest) && frequency > 0.0 && power > bestPower) {
            bestPower = power;
            bestFrequency = frequency;
        }
    }
    return bestFrequency;
}

std::vector<double> bandLevelsDb(const std::string& rawPath, int sampleRate, int channels, double lowHz, double highHz,
                                 double windowSeconds, double stepSeconds, int channel) {
    // Lives until the function returns, so the filtered file is removed on the throwing path too.
    TempDir dir;
    const std::string filtered = dir.path("band.raw");
    std::ostringstream command;
    command << "sox -t raw -r " << sampleRate << " -e signed -b 16 -c " << channels << " '" << rawPath
            << "' -t raw -e signed -b 16 -c 1 '" << filtered << "' remix " << channel << " sinc -a 80 -t 100 " << lowHz
            << "-" << highHz << " 2>&1";
    int status = 0;
    const std::string output = runCommand(command.str(), &status);
    if (status != 0) {
        throw std::runtime_error("sox band-pass failed: " + output);
    }
    const std::vector<std::int16_t> samples = readRawS16(filtered);
    const auto window = static_cast<std::size_t>(windowSeconds * sampleRate);
    const auto step = static_cast<std::size_t>(stepSeconds * sampleRate);
    std::vector<double> levels;
    // A zero step would never advance, so it yields no levels. Only full windows count: 48000
    // samples with window 4800 and step 2400 give 19 levels, the last starting at 43200.
    for (std::size_t start = 0; window > 0 && step > 0 && start + window <= samples.size(); start += step) {
        const std::vector<std::int16_t> part(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                             samples.begin() + static_cast<std::ptrdiff_t>(start + window));
        // Relative to 32768, so an RMS of 3276.8 reads -20 dB and a full-scale sine about -3 dB.
        levels.push_back(20.0 * std::log10(rms(part) / 32768.0));
    }
    return levels;
}

} // namespace vela::test
