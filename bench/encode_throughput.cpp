// Encode throughput: 48 kHz S16 stereo raw PCM read in 1024-sample frames into
// a GenericEncoderChain and a StreamOutput file, against the ffmpeg CLI doing
// the same encoding with the same bit rate. Best of N runs; prints wall and
// CPU seconds, the two outputs' durations and
// "RESULT encode_<codec>_<cpu|wall>_s ours=<v> ref=<v> ratio=<ours/ref>" lines.
//
//   encode_throughput [--duration SECONDS] [--runs N]    (defaults: 600, 3)
#include "CodecTable.h"
#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioFrame.h"
#include "audio/GenericEncoderChain.h"
#include "audio/StreamOutput.h"

#include "BenchCommon.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bench::Timing;

// One format serves as chain input, encoder format and frame layout. The ffmpeg commands in main
// spell the same format out as s16le, 48000 and 2, so a change here has to be made there too.
const vela::FrameFormat kPcm(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
constexpr int kFrameSamples = 1024;

struct Codec {
    const char* name;
    vela::CodecId id;
    const char* ffmpegCodec;
    // Kilobits per second as bare digits, because each side adds its own scale: "128" becomes
    // 128000 for our encoder and "128k" for ffmpeg.
    const char* bitRate;
    const char* muxer;
    const char* file;
};

// Encodes the whole PCM file in one call. Setup, file reading, draining and closing all happen
// inside it, so all of them count in the measured time.
void encodeOurs(const std::string& pcmPath, const Codec& codec, const std::string& outPath) {
    vela::StreamOutput output(outPath, codec.muxer);
    vela::GenericEncoderChain::Config config;
    config.inputFormat = kPcm;
    config.codecId = codec.id;
    config.encoderFormat = kPcm;
    config.encoderOptions = {{"b", std::to_string(std::atoi(codec.bitRate) * 1000)}};
    auto chain = std::make_shared<vela::GenericEncoderChain>(config);
    // The stream has to be added before the output is opened; if adding it fails, the open is not
    // attempted.
    if (!output.getOutputInfo()->addStream(chain->getEncoder()).ok || !output.openStream({}, {}).ok) {
        throw std::runtime_error("cannot open " + outPath);
    }
    // The deleter does nothing because output lives on the stack. It is declared before chain, so
    // it is destroyed after this function's reference to the chain.
    chain->attachSink(std::shared_ptr<vela::PacketSink>(&output, [](vela::PacketSink*) {}));
    chain->startOutput();
    std::ifstream input(pcmPath, std::ios::binary);
    // Four bytes per sample frame, two channels of 16 bits, so a full read is 1024 * 4 = 4096
    // bytes.
    const std::size_t frameBytes = kFrameSamples * 4;
    std::int64_t pts = 0;
    for (;;) {
        // Each pass takes a new frame with its own buffer, so a read never overwrites samples
        // handed over earlier.
        vela::AudioFrame frame;
        frame.frame->format = kPcm.avSampleFormat();
        frame.frame->sample_rate = kPcm.sampleRate();
        av_channel_layout_default(&frame.frame->ch_layout, 2);
        // av_frame_get_buffer sizes the allocation from the format, channel layout and sample
        // count, so all three must be set before it is called.
        frame.frame->nb_samples = kFrameSamples;
        if (av_frame_get_buffer(frame.frame, 0) < 0) {
            throw std::runtime_error("out of memory");
        }
        input.read(reinterpret_cast<char*>(frame.frame->data[0]), static_cast<std::streamsize>(frameBytes));
        // The last read may be short: 1 s is 48000 samples, which gives 46 full frames and one of
        // 896. Trailing bytes that don't fill a 4-byte sample frame are dropped by the division.
        const auto got = static_cast<int>(input.gcount() / 4);
        if (got == 0) {
            break;
        }
        frame.frame->nb_samples = got;
        // Timestamps count samples, so full frames get 0, 1024, 2048 and so on.
        frame.frame->pts = pts;
        pts += got;
        if (!chain->writeFrame(frame).ok) {
            throw std::runtime_error("encoding into " + outPath + " failed");
        }
    }
    // Encoders hold samples back, so the chain is drained while the output is still open to take
    // the last packets.
    chain->drain(true);
    output.closeStream();
}

// Asks ffprobe for the container's duration and returns its text unparsed, or "?" if the pipe
// can't be opened or nothing is printed.
std::string duration(const std::string& path) {
    const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "?";
    }
    char buffer[64] = {0};
    const char* line = std::fgets(buffer, sizeof buffer, pipe);
    pclose(pipe);
    std::string text = line != nullptr ? line : "?";
    // If the text is nothing but line ends, the search gives npos, and npos + 1 wraps to 0, which
    // erases everything.
    text.erase(text.find_last_not_of("\r\n") + 1);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int durationSeconds = 600;
    int runs = 3;
    // Arguments are taken in pairs: an option without a value is ignored, and an unknown one is
    // skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--duration") == 0) {
            // atoi gives 0 for text that isn't a number, which the lower bound turns into 1.
            durationSeconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    av_log_set_level(AV_LOG_ERROR); // as the ffmpeg CLI is run with -v error

    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/encode-throughput-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string pcm = dir + "/pcm.raw";
    const std::string d = std::to_string(durationSeconds);
    const Codec codecs[] = {
        {"mp3", vela::CodecId::MP3, "libmp3lame", "128", "mp3", "out.mp3"},
        {"aac", vela::CodecId::AAC, "aac", "128", "adts", "out.aac"},
        {"opus", vela::CodecId::OPUS, "libopus", "96", "ogg", "out.ogg"},
    };
    int status = 0;
    try {
        // The input is made once, outside the measurements, and shared by all codecs and both
        // encoders. Two mono noise sources are merged into the stereo pair.
        bench::runChild({"ffmpeg",
                         "-nostdin",
                         "-v",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "anoisesrc=c=pink:r=48000:a=0.25:d=" + d,
                         "-f",
                         "lavfi",
                         "-i",
                         "anoisesrc=c=brown:r=48000:a=0.25:d=" + d + ":seed=7",
                         "-filter_complex",
                         "[0:a][1:a]amerge=inputs=2[a]",
                         "-map",
                         "[a]",
                         "-f",
                         "s16le",
                         "-ar",
                         "48000",
                         "-ac",
                         "2",
                         pcm});
        for (const auto& codec : codecs) {
            const std::string ourPath = dir + "/ours-" + codec.file;
            const std::string refPath = dir + "/ref-" + codec.file;
            Timing ours;
            Timing ref;
            // Both sides overwrite their file on each run, so the durations printed below belong
            // to the last run, not necessarily the best one.
            for (int run = 0; run < runs; ++run) {
                bench::keepBest(ours, bench::timeOurs([&] { encodeOurs(pcm, codec, ourPath); }));
                bench::keepBest(ref, bench::runChild({"ffmpeg", "-nostdin",
                                                      "-v",     "error",
                                                      "-f",     "s16le",
                                                      "-ar",    "48000",
                                                      "-ac",    "2",
                                                      "-i",     pcm,
                                                      "-c:a",   codec.ffmpegCodec,
                                                      "-b:a",   std::string(codec.bitRate) + "k",
                                                      "-f",     codec.muxer,
                                                      "-y",     refPath}));
            }
            std::printf("%s: ours wall %.3f s cpu %.3f s | ffmpeg wall %.3f s cpu %.3f s | duration ours %s s, "
                        "ffmpeg %s s\n",
                        codec.name, ours.wallSeconds, ours.cpuSeconds, ref.wallSeconds, ref.cpuSeconds,
                        duration(ourPath).c_str(), duration(refPath).c_str());
            bench::result(std::string("encode_") + codec.name + "_wall_s", ours.wallSeconds, ref.wallSeconds);
            bench::result(std::string("encode_") + codec.name + "_cpu_s", ours.cpuSeconds, ref.cpuSeconds);
        }
    } catch (const std::exception& e) {
        // An exception skips the remaining codecs, but control still reaches the folder's removal
        // below; results already printed stand.
        std::fprintf(stderr, "encode_throughput: %s\n", e.what());
        status = 1;
    }
    Poco::File(dir).remove(true);
    return status;
}
