// Decode throughput: StreamInput -> AudioDecoder -> AudioResampler (48 kHz, S16I,
// stereo, SMOOTH) into a counting sink, against the ffmpeg CLI doing the same
// conversion to /dev/null. Best of N runs; prints wall and CPU seconds and
// "RESULT <name> ours=<v> ref=<v> ratio=<ours/ref>" lines.
//
//   decode_throughput [--duration SECONDS] [--runs N]    (defaults: 600, 3)
#include "CodecTable.h"
#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioFrame.h"
#include "audio/AudioResampler.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include "BenchCommon.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bench::cpuOf;
using bench::now;
using bench::result;
using bench::runChild;
using bench::Timing;

// Our chain over one file; returns the timing and the samples per channel out.
Timing decodeOurs(const std::string& path, long long* samplesOut) {
    // Measuring starts before the chain is built, so opening the file counts for us just as
    // process start counts for ffmpeg.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double start = now();

    long long samples = 0;
    // Captures samples by reference, which works because the whole chain lives and ends within
    // this function.
    auto counter = std::make_shared<vela::FrameSinkAdapter>([&samples](vela::AudioFrame& frame) {
        samples += frame.frame->nb_samples;
        return vela::ReturnCode::OK;
    });
    auto resampler = std::make_shared<vela::AudioResampler>(
        vela::FrameFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000),
        vela::ResampleAlgorithm::SMOOTH);
    // The chain is linked from its end backwards, so each stage has its sink before the first
    // packet is read.
    resampler->setFrameSink(counter);
    vela::StreamInput input;
    input.setTimeout(10000);
    if (!input.open(path, "", {}, vela::CodecId::UNKNOWN).ok) {
        throw std::runtime_error("cannot open " + path);
    }
    // at() throws if the input has no stream; main() catches that.
    auto decoder = std::make_shared<vela::AudioDecoder>(input.getSourceInfo()->streams.at(0));
    decoder->setFrameSink(resampler);
    vela::ReturnCode rc = vela::ReturnCode::OK;
    // The body is empty because readPacket() itself passes the data to the decoder. The loop stops
    // at the first code that is not ok.
    while ((rc = input.readPacket(decoder)).ok) {
    }
    // Only the end of the file is a normal stop; another code would mean a partial decode and a
    // time that is too good.
    if (rc.code != vela::ReturnCode::E_EOF.code) {
        throw std::runtime_error("reading " + path + " ended with " + rc.text);
    }
    // Drains before the clock and the counter are read, so the tail of the audio is both timed and
    // counted.
    decoder->drain(true);

    const double wall = now() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    *samplesOut = samples;
    return {wall, cpuOf(after) - cpuOf(before)};
}

} // namespace

int main(int argc, char** argv) {
    int durationSeconds = 600;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--duration") == 0) {
            // Zero, negative and non-numeric values all become 1.
            durationSeconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    // Set before the chain runs, so that information messages do not cost time or mix with the
    // figures.
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);

    char pattern[] = "/tmp/decode-throughput-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string d = std::to_string(durationSeconds);
    // Merges two different mono noise sources into one stereo stream, so the channels are not
    // copies. At 44100 Hz, the 48 kHz output forces both sides to resample.
    const std::vector<std::string> noise = {"-f",
                                            "lavfi",
                                            "-i",
                                            "anoisesrc=c=pink:r=44100:a=0.25:d=" + d,
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "anoisesrc=c=brown:r=44100:a=0.25:d=" + d + ":seed=7",
                                            "-filter_complex",
                                            "[0:a][1:a]amerge=inputs=2[a]",
                                            "-map",
                                            "[a]"};
    // codec holds the encoder arguments, placed between the noise source and the output path.
    struct Input {
        const char* name;
        const char* file;
        std::vector<std::string> codec;
    };
    const Input inputs[] = {
        {"mp3", "noise.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"aac", "noise.m4a", {"-c:a", "aac", "-b:a", "128k"}},
        {"flac", "noise.flac", {"-c:a", "flac"}},
    };
    int status = 0;
    try {
        for (const auto& in : inputs) {
            const std::string path = dir + "/" + in.file;
            std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
            make.insert(make.end(), noise.begin(), noise.end());
            make.insert(make.end(), in.codec.begin(), in.codec.end());
            make.push_back(path);
            // Throws if encoding fails; the returned timing is not used.
            runChild(make);

            Timing ours;
            Timing ref;
            long long samples = 0;
            // Our run and ffmpeg's alternate, so a slow spell of the machine tends to affect both
            // sides.
            for (int run = 0; run < runs; ++run) {
                const Timing o = decodeOurs(path, &samples);
                // Timing starts at 1e300, so the first run always replaces it. Wall and CPU minima
                // are taken separately and may come from different runs.
                ours.wallSeconds = std::min(ours.wallSeconds, o.wallSeconds);
                ours.cpuSeconds = std::min(ours.cpuSeconds, o.cpuSeconds);
                const Timing r = runChild({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ar", "48000", "-ac", "2",
                                           "-f", "s16le", "-y", "/dev/null"});
                ref.wallSeconds = std::min(ref.wallSeconds, r.wallSeconds);
                ref.cpuSeconds = std::min(ref.cpuSeconds, r.cpuSeconds);
            }
            // 600 s should give 28800000 samples per channel; the cast comes first so that the
            // product is computed in 64 bits.
            const long long expected = static_cast<long long>(durationSeconds) * 48000;
            // samples holds the count of the last run. Being 28800 samples off in 28800000 gives
            // 0.001, the limit for the "yes" below.
            const double deviation = std::abs(double(samples - expected)) / double(expected);
            std::printf("%s: ours wall %.3f s cpu %.3f s | ffmpeg wall %.3f s cpu %.3f s | samples %lld "
                        "(expected %lld, %.4f %% off)\n",
                        in.name, ours.wallSeconds, ours.cpuSeconds, ref.wallSeconds, ref.cpuSeconds, samples, expected,
                        deviation * 100);
            result(std::string("decode_") + in.name + "_wall_s", ours.wallSeconds, ref.wallSeconds);
            result(std::string("decode_") + in.name + "_cpu_s", ours.cpuSeconds, ref.cpuSeconds);
            // For this figure the reference is the computed length, not an ffmpeg count, so a
            // ratio near 1 is the good result.
            result(std::string("decode_") + in.name + "_samples", double(samples), double(expected), 0);
            // Encoder priming makes short runs of AAC miss this; it is a figure, not a gate.
            std::printf("%s: sample count within 0.1 %%: %s\n", in.name, deviation <= 0.001 ? "yes" : "no");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "decode_throughput: %s\n", e.what());
        status = 1;
    }
    // Comes after the catch block, so the encoded files are deleted after a failed run too.
    Poco::File(dir).remove(true);
    return status;
}
