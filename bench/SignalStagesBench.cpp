// Throughput of the gain, mixer and resampler stages against the ffmpeg
// command line doing the same work on the same generated input, in the same
// run. Our stages get preloaded 1024-sample frames and end in a null sink;
// ffmpeg reads the WAV file and writes to its null muxer (the "anull" pass
// shows how much of its time that reading and writing takes).
//
// Usage: SignalStagesBench [--seconds N] [--runs N]   (N >= 600 for real figures)
// Prints a table and one "RESULT <figure> ours=... ref=... ratio=..." line per figure.
#include "FrameFormat.h"
#include "ObjectBase.h"
#include "audio/AudioFrame.h"
#include "audio/AudioGain.h"
#include "audio/AudioMixer.h"
#include "audio/AudioResampler.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "audio/FrameSink.h"
#include "audio/FrameSinkImpl.h"
#include "audio/MixerChannel.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

// Handed to posix_spawnp() so that the ffmpeg child gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrameSamples = 1024;

// Turns a failed return code into an exception. main() reports it and exits with 1; on a mixer
// writer thread it is caught inside the thread.
void require(const vela::ReturnCode& result, const std::string& what) {
    if (!result.ok) {
        throw std::runtime_error(what + " failed: " + result.text);
    }
}

// Terminal sink that drops every frame, counting its samples.
class NullSink : public vela::ObjectBase, public vela::FrameSink {
public:
    NullSink() : vela::ObjectBase("nullsink"), impl(getObjectName(), &getLogger()) { setFrameSinkImpl(&impl); }
    std::int64_t samples() const { return impl.samples; }

private:
    struct Impl : vela::FrameSinkImpl {
        using FrameSinkImpl::FrameSinkImpl;
        void drain() override {}
        void flush() override {}
        vela::ReturnCode writeFrame(vela::AudioFrame& frame) override {
            // nb_samples is per channel, so a stereo frame of 1024 adds 1024 and not 2048. The
            // expected totals, seconds * 48000, use the same unit.
            samples += frame.frame->nb_samples;
            return vela::ReturnCode::OK;
        }
        // A plain integer, so read it only when nothing is writing any more; the mix run joins its
        // writers first.
        std::int64_t samples = 0;
    };
    Impl impl;
};

// A stage that lost audio would look fast: check what reached the sink.
void expectSamples(const NullSink& sink, std::int64_t expected) {
    // Allows 1 % either way in integer arithmetic. For 600 s, 28800000 expected samples accept
    // 28512000 to 29088000. With one second the slack is only 480 samples, less than a frame.
    if (sink.samples() < expected * 99 / 100 || sink.samples() > expected * 101 / 100) {
        throw std::runtime_error("the sink received " + std::to_string(sink.samples()) + " samples instead of " +
                                 std::to_string(expected));
    }
}

struct Timing {
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
};

// Adds user and system time. The microseconds may sum to more than a second, which the division
// carries over: 1 s 700000 us plus 0 s 500000 us gives 1 + 1.2 = 2.2.
double cpuSecondsOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Best (shortest wall time) of `runs` runs of `work`, with this process's CPU time.
Timing timeOurs(int runs, const std::function<void()>& work) {
    // Starts at zero, which no wall time could beat, so the first run is taken through the run ==
    // 0 test below.
    Timing best;
    for (int run = 0; run < runs; ++run) {
        rusage before{};
        rusage after{};
        // RUSAGE_SELF covers all threads of the process, so the mixer's writer threads count and
        // CPU time can exceed wall time. Both getrusage() calls lie outside the wall span.
        getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        work();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        getrusage(RUSAGE_SELF, &after);
        if (run == 0 || wall < best.wallSeconds) {
            // The CPU time comes from the run with the shortest wall time, even if another run
            // used less CPU.
            best = {wall, cpuSecondsOf(after) - cpuSecondsOf(before)};
        }
    }
    return best;
}

// Best of `runs` runs of a command (no shell), with the child's CPU time.
Timing timeCommand(int runs, const std::vector<std::string>& args) {
    Timing best;
    for (int run = 0; run < runs; ++run) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            // The pointers refer to the strings in args, which outlive the spawn. The cast is
            // needed because posix_spawnp() takes pointers to non-const char.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        // The argument array has to end with a null pointer.
        argv.push_back(nullptr);
        const auto start = Clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        int status = 0;
        rusage usage{};
        // wait4() reaps the child and reports the usage of that child alone, so earlier runs do
        // not add up in the CPU figure.
        wait4(pid, &status, 0, &usage);
        // Includes starting the process and its exit, not just the audio work.
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        // A child that was killed by a signal or returned non-zero stops the benchmark, so a
        // broken command never yields a time.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("command failed: " + args[0] + " ... " + args.back());
        }
        if (run == 0 || wall < best.wallSeconds) {
            best = {wall, cpuSecondsOf(usage)};
        }
    }
    return best;
}

// The sine source is mono; "-ac 2" makes it stereo, and pcm_s16le gives the 16-bit layout that
// loadFrames() expects. timeCommand() serves only to run the command and throw if it fails; its
// timing is dropped.
void generate(const std::string& path, int rate, int seconds) {
    const std::string source =
        "sine=frequency=1000:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
    timeCommand(1, {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", "2", "-c:a",
                    "pcm_s16le", path});
}

// The PCM data of a 16-bit stereo WAV file, cut into frames of 1024 samples.
std::vector<vela::AudioFrame> loadFrames(const std::string& path, const vela::FrameFormat& format) {
    std::ifstream in(path, std::ios::binary);
    char header[12];
    in.read(header, sizeof header);
    // The first 12 bytes are "RIFF", a size that is ignored here, and "WAVE".
    if (!in || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
        throw std::runtime_error("not a WAV file: " + path);
    }
    std::vector<vela::AudioFrame> frames;
    char chunk[8];
    // Walks the chunks, each led by a 4-byte id and a 4-byte size, until the data chunk turns up.
    while (in.read(chunk, sizeof chunk)) {
        std::uint32_t size;
        std::memcpy(&size, chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) != 0) {
            // Chunks are padded to an even length, which the size field leaves out: a chunk of 35
            // bytes is skipped with 36. Without the extra byte the next id would be read one byte
            // off.
            in.seekg(size + (size & 1), std::ios::cur);
            continue;
        }
        // Two channels of two bytes make 4 bytes per sample: 115200000 bytes are 28800000 samples,
        // or 600 s at 48 kHz.
        const std::int64_t total = size / 4;
        for (std::int64_t at = 0; at < total; at += kFrameSamples) {
            vela::AudioFrame frame;
            frame.frame->format = format.avSampleFormat();
            frame.frame->sample_rate = format.sampleRate();
            // The last frame takes what is left. 600 s at 44.1 kHz are 26460000 samples: 25839
            // full frames and one of 864.
            frame.frame->nb_samples = static_cast<int>(std::min<std::int64_t>(kFrameSamples, total - at));
            // Timestamps count samples from the start of the file, so consecutive frames join
            // without gaps.
            frame.frame->pts = at;
            vela::compat::setFrameLayout(frame.frame, format.avChannelLayout());
            // Comes after the format, layout and sample count, from which FFmpeg derives the
            // buffer size.
            if (av_frame_get_buffer(frame.frame, 0) < 0) {
                throw std::bad_alloc();
            }
            // Interleaved samples all lie in data[0], so the format passed in must be packed
            // 16-bit stereo.
            in.read(reinterpret_cast<char*>(frame.frame->data[0]), frame.frame->nb_samples * 4);
            frames.push_back(std::move(frame));
        }
        return frames;
    }
    throw std::runtime_error("no data chunk in " + path);
}

// Figures for one row of the table. frames counts the input frames of our stage; the ffmpeg time
// is divided by the same number, whatever frame size ffmpeg uses itself.
struct Stage {
    std::string name;
    double audioSeconds;
    std::size_t frames;
    Timing ours;
    Timing ref;
};

// A reference of zero prints a ratio of 0 instead of dividing by it.
void printResult(const std::string& figure, double ours, double ref) {
    std::printf("RESULT %s ours=%.6g ref=%.6g ratio=%.4f\n", figure.c_str(), ours, ref, ref > 0 ? ours / ref : 0.0);
}

void report(const std::vector<Stage>& stages) {
    std::printf("\n%-16s %12s %12s %10s | %12s %12s %10s | %7s\n", "stage", "ours x rt", "ns/frame", "cpu s",
                "ffmpeg x rt", "ns/frame", "cpu s", "ratio");
    for (const Stage& s : stages) {
        // For example, 0.5 s over 28125 frames gives about 17778 ns per frame.
        const auto nsPerFrame = [&](const Timing& t) { return t.wallSeconds * 1e9 / static_cast<double>(s.frames); };
        std::printf("%-16s %12.1f %12.0f %10.2f | %12.1f %12.0f %10.2f | %7.3f\n", s.name.c_str(),
                    s.audioSeconds / s.ours.wallSeconds, nsPerFrame(s.ours), s.ours.cpuSeconds,
                    s.audioSeconds / s.ref.wallSeconds, nsPerFrame(s.ref), s.ref.cpuSeconds,
                    s.ours.wallSeconds / s.ref.wallSeconds);
    }
    std::printf("\n");
    for (const Stage& s : stages) {
        printResult(s.name + "_wall_s", s.ours.wallSeconds, s.ref.wallSeconds);
        printResult(s.name + "_cpu_s", s.ours.cpuSeconds, s.ref.cpuSeconds);
        // Here a ratio above 1 means our stage is faster; for the wall, CPU and per-frame figures
        // it is a ratio below 1.
        printResult(s.name + "_audio_s_per_s", s.audioSeconds / s.ours.wallSeconds, s.audioSeconds / s.ref.wallSeconds);
        printResult(s.name + "_ns_per_frame", s.ours.wallSeconds * 1e9 / static_cast<double>(s.frames),
                    s.ref.wallSeconds * 1e9 / static_cast<double>(s.frames));
    }
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 600;
    int runs = 3;
    // Options are read in pairs. An unknown option is skipped along with its value, and a lone
    // last argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::atoi(argv[i + 1]);
        }
    }
    // atoi() returns 0 for text that is not a number, so that ends up here too.
    if (seconds <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--runs N]\n", argv[0]);
        return 2;
    }

    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char dirTemplate[] = "/tmp/vela-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    const std::string wav48 = dir + "/in48.wav";
    const std::string wav44 = dir + "/in44.wav";
    // Errors are kept here instead of returning at once, so that the temporary directory is still
    // removed below.
    int status = 0;
    try {
        std::printf("generating %d s of 16-bit stereo at 48 and 44.1 kHz in %s\n", seconds, dir.c_str());
        generate(wav48, 48000, seconds);
        generate(wav44, 44100, seconds);
        const vela::FrameFormat format48(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
        const vela::FrameFormat format44(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 44100);
        // Loaded once, ahead of the timings, and used again by the runs, so file reading is not
        // part of our figures.
        std::vector<vela::AudioFrame> frames48 = loadFrames(wav48, format48);
        std::vector<vela::AudioFrame> frames44 = loadFrames(wav44, format44);
        // Puts the inputs before the filter options, as ffmpeg's command line requires, and ends
        // with the null output. The same number of runs applies as for our side.
        const auto ffmpeg = [&](std::vector<std::string> middle, const std::vector<std::string>& inputs) {
            std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error"};
            for (const std::string& input : inputs) {
                args.insert(args.end(), {"-i", input});
            }
            args.insert(args.end(), middle.begin(), middle.end());
            args.insert(args.end(), {"-f", "null", "-"});
            return timeCommand(runs, args);
        };
        const auto writeAll = [](vela::FrameSink& sink, std::vector<vela::AudioFrame>& frames) {
            for (vela::AudioFrame& frame : frames) {
                require(sink.writeFrame(frame), "write");
            }
        };
        // Widened before multiplying: as a 32-bit int the product would overflow from 44740
        // seconds on.
        const std::int64_t samples48 = std::int64_t{seconds} * 48000;

        std::vector<Stage> stages;
        std::printf("timing the passthrough\n");
        // The items in braces are evaluated from left to right, so all our runs finish before
        // ffmpeg starts and the two do not compete for the CPU.
        stages.push_back({"passthrough", double(seconds), frames48.size(),
                          timeOurs(runs,
                                   [&] {
                                       // A new sink for each run starts its count at zero. With no
                                       // stage in between, this row shows the cost of the write
                                       // loop itself.
                                       NullSink sink;
                                       writeAll(sink, frames48);
                                       expectSamples(sink, samples48);
                                   }),
                          ffmpeg({"-af", "anull"}, {wav48})});

        std::printf("timing the steady gain\n");
        stages.push_back({"gain_steady", double(seconds), frames48.size(),
                          timeOurs(runs,
                                   [&] {
                                       // Stage and sink are built anew for each run, so no gain
                                       // state carries over; building them falls within the
                                       // timing.
                                       auto gain = std::make_shared<vela::AudioGain>(format48);
                                       auto sink = std::make_shared<NullSink>();
                                       gain->setFrameSink(sink);
                                       require(gain->setGain(1.0, 0, 0), "setGain");
                                       // Our side gets the factor as a mask of 0.5 over a gain of
                                       // 1.0, ffmpeg as one volume of 0.5.
                                       require(gain->setGainMask(0.5), "setGainMask");
                                       writeAll(*gain, frames48);
                                       expectSamples(*sink, samples48);
                                   }),
                          ffmpeg({"-af", "volume=0.5"}, {wav48})});

        std::printf("timing the fading gain\n");
        stages.push_back({"gain_fading", double(seconds), frames48.size(),
                          timeOurs(runs,
                                   [&] {
                                       auto gain = std::make_shared<vela::AudioGain>(format48);
                                       auto sink = std::make_shared<NullSink>();
                                       gain->setFrameSink(sink);
                                       // 600 seconds become 600000 here, a ramp as long as the
                                       // input, so the gain does not settle early. ffmpeg's side
                                       // evaluates t/600 for each frame, rising from 0 to 1.
                                       require(gain->setGain(1.0, static_cast<unsigned>(seconds) * 1000u, 0),
                                               "setGain");
                                       writeAll(*gain, frames48);
                                       expectSamples(*sink, samples48);
                                   }),
                          ffmpeg({"-af", "volume=eval=frame:volume='t/" + std::to_string(seconds) + "'"}, {wav48})});

        std::printf("timing the 4-input mix\n");
        // normalize=0 makes amix add its inputs without scaling them down by their number.
        stages.push_back({"mix_4_inputs", double(seconds), frames48.size(),
                          timeOurs(runs,
                                   [&] {
                                       auto mixer = std::make_shared<vela::AudioMixer>(format48);
                                       auto sink = std::make_shared<NullSink>();
                                       mixer->setFrameSink(sink);
                                       std::vector<std::shared_ptr<vela::MixerChannel>> channels;
                                       for (int i = 0; i < 4; ++i) {
                                           channels.push_back(std::make_shared<vela::MixerChannel>(mixer));
                                           // All four channels are started before the first writer
                                           // thread exists.
                                           channels.back()->start();
                                       }
                                       std::vector<std::thread> writers;
                                       std::atomic<int> failed{0};
                                       for (int i = 0; i < 4; ++i) {
                                           // i is captured by value because the loop changes it
                                           // while the threads run. The other captures are
                                           // references, which hold since the threads are joined
                                           // before the locals go away.
                                           writers.emplace_back([&, i] {
                                               try {
                                                   writeAll(*channels[i], frames48);
                                               } catch (const std::exception&) {
                                                   // An exception leaving a thread function would end
                                                   // the whole program, so it is only counted here and
                                                   // raised again after the join.
                                                   ++failed;
                                                   mixer->flushAllChannels(); // release the other writers
                                               }
                                           });
                                       }
                                       for (std::thread& writer : writers) {
                                           writer.join();
                                       }
                                       if (failed > 0) {
                                           throw std::runtime_error("a mixer input failed");
                                       }
                                       // The inputs are mixed on top of each other, so four of
                                       // them still give the length of one.
                                       expectSamples(*sink, samples48);
                                   }),
                          ffmpeg({"-filter_complex", "amix=inputs=4:normalize=0"}, {wav48, wav48, wav48, wav48})});

        std::printf("timing the 44.1 to 48 kHz resample\n");
        // Per-frame figures use the 44.1 kHz input frames, 25840 for 600 s, while the sample check
        // uses the 48 kHz output: 26460000 samples in, 28800000 out.
        stages.push_back({"resample_44k1_48k", double(seconds), frames44.size(),
                          timeOurs(runs,
                                   [&] {
                                       auto resampler = std::make_shared<vela::AudioResampler>(
                                           format48, vela::ResampleAlgorithm::QUICK);
                                       auto sink = std::make_shared<NullSink>();
                                       resampler->setFrameSink(sink);
                                       writeAll(*resampler, frames44);
                                       // Must come before the check, so that samples still inside
                                       // the resampler can reach the sink.
                                       resampler->drain(true);
                                       expectSamples(*sink, samples48);
                                   }),
                          ffmpeg({"-af", "aresample=48000:async=24000:first_pts=0:min_comp=0.000001:"
                                         "min_hard_comp=1.0:flags=res:max_soft_comp=0.25:comp_duration=1.0"},
                                 {wav44})});
        // Reached only if all stages passed; one failure means no table and no RESULT lines.
        report(stages);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    // Runs after success and failure alike. If the removal fails, that is reported but the exit
    // status stays as it was.
    std::string remove = "rm -rf '" + dir + "'";
    if (std::system(remove.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    return status;
}
