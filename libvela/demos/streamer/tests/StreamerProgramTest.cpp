// ctest-labels: program
// vela-streamer as a child process: its command line, its messages and exit
// statuses, and set-ups that fail.
#include "RtpToneSender.h"
#include "Sanitizers.h"
#include "StreamerRun.h"
#include "TestDirectory.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vela::test::StreamerRun;
using vela::test::TestDirectory;

constexpr int kSlowdown = vela::test::kSanitizerSlowdown;
// A start or an exit ends when the program acts: the bound holds on a machine
// ten times slower than an idle one.
constexpr auto kActs = 30s * kSlowdown;

// Written out again by hand: the program's copy must not drift from it.
const char* const kUsage =
    "\n"
    "Usage: vela-streamer [OPTIONS] [ENCODERS [OUTPUTS]]...\n"
    "\n"
    "Options:\n"
    "   -h, --help\t show this help message\n"
    "   -d, --device\t capture Alsa device (default=\"default\")\n"
    "   -r, --rate\t sample rate for the capture device (default=48000)\n"
    "   -b, --buffer_size\t buffer size for the capture device (default=0)\n"
    "   -e, --encoders\t add new encoder. CODEC, SAMPLERATE and MONO/STEREO should be informed after this option\n"
    "   -c, --channel\t audio channel: front_left, front_right, all (default=\"all\")\n"
    "   -o, --options\t encoder options in a key=value format\n"
    "   -O, --output\t output for the encoder. URI should be informed after this option\n"
    "   -f, --format\t forced format for the output\n"
    "   -p, --proto\t protocol options in a key=value format\n"
    "   -m, --muxer\t muxer options in a key=value format\n"
    "   -D, --outdelay\t add delay to the output in milliseconds (default=0)\n";

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args)
        text += "'" + arg + "' ";
    return text;
}

TEST(StreamerProgramTest, HelpPrintsTheUsageAlone) {
    TestDirectory dir;
    for (const char* option : {"-h", "--help"}) {
        StreamerRun run(dir, {"-e", "MP3", "48000", "stereo", option, "-O"}, option);
        EXPECT_TRUE(run.waitForExit(kActs).exitedWith(0)) << run.describe();
        EXPECT_EQ(run.standardOutput(), "");
        EXPECT_EQ(run.standardError(), kUsage);
    }
}

TEST(StreamerProgramTest, ArgumentErrorsPrintTheReasonAndTheUsage) {
    static const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-O", "x"}, "creating output without having an encoder!"},
        {{"-r", "abc"}, "invalid rate value!"},
        {{"-r", "44000"}, "invalid rate value!"},
        {{"-b", "-5"}, "invalid buffer size value!"},
        {{"-e", "MP3", "0", "stereo"}, "invalid sample rate value!"},
        {{"-e", "MP3", "48k", "stereo"}, "invalid sample rate value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-D", "-1"}, "invalid delay value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-D", "60001"}, "invalid delay value!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "-D"}, "delay value is missing after -D/--delay option!"},
        {{"-e", "MP3", "48000", "stereo", "-O", "x", "--outdelay"}, "delay value is missing after -D/--delay option!"},
        {{"-e", "\xff\xfe", "48000", "stereo"}, "unknown codec!"},
    };
    TestDirectory dir;
    // All at once: the program's start-up is what takes time.
    std::vector<std::unique_ptr<StreamerRun>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::make_unique<StreamerRun>(dir, c.args, "run" + std::to_string(runs.size())));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(joined(cases[i].args));
        EXPECT_TRUE(runs[i]->waitForExit(kActs).exitedWith(1)) << runs[i]->describe();
        EXPECT_EQ(runs[i]->standardOutput(), "");
        EXPECT_EQ(runs[i]->standardError(), std::string(cases[i].message) + "\n" + kUsage);
    }
}

TEST(StreamerProgramTest, NoEncoderEndsWithoutTheUsage) {
    TestDirectory dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-d", "cap", "stray"}}) {
        StreamerRun run(dir, args, "run" + std::to_string(args.size()));
        EXPECT_TRUE(run.waitForExit(kActs).exitedWith(1)) << run.describe();
        EXPECT_EQ(run.standardOutput(), "");
        EXPECT_EQ(run.standardError(), "No encoders found on configuration!\n");
    }
}

TEST(StreamerProgramTest, SetUpFailuresEndTheProgramWithTheirReason) {
    TestDirectory dir;
    const std::string missingFolderFile = dir.file("no/such/folder/out.mp3");
    static const struct {
        std::vector<std::string> tail;
        std::vector<std::string> errorLines;
    } cases[] = {
        {{"-O", "@MISSING@"}, {"Error opening output '@MISSING@' to the streamer endpoint\n"}},
        // FFmpeg's cause comes before the line that gives up.
        {{"-O", "icecast://source:hackme@127.0.0.1:9/live", "-f", "mp3"},
         {"Connection to tcp://127.0.0.1:9 failed: Connection refused\n",
          "Error opening output 'icecast://source:********@127.0.0.1:9/live' to the streamer endpoint\n"}},
        {{"-O", "@DIR@/out.bin", "-f", "nosuchformat"},
         {"Error setting up the streamer: Unable to allocate context for output format!\n"}},
        {{"-O", ""}, {"Error setting up the streamer: "}},
    };
    int index = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args{"-d", "nosuchdevice", "-e", "MP3", "48000", "stereo"};
        for (std::string arg : c.tail) {
            if (arg == "@MISSING@")
                arg = missingFolderFile;
            if (arg.rfind("@DIR@", 0) == 0)
                arg = dir.path() + arg.substr(5);
            args.push_back(arg);
        }
        SCOPED_TRACE(joined(args));
        StreamerRun run(dir, args, "run" + std::to_string(index++));
        ASSERT_TRUE(run.waitForExit(kActs).exitedWith(1)) << run.describe();
        std::size_t from = 0;
        for (std::string line : c.errorLines) {
            if (line.find("@MISSING@") != std::string::npos) {
                line.replace(line.find("@MISSING@"), 9, missingFolderFile);
            }
            const std::size_t at = run.standardError().find(line, from);
            EXPECT_NE(at, std::string::npos) << "in order: " << line << run.describe();
            from = at == std::string::npos ? from : at + line.size();
        }
        EXPECT_EQ(run.standardError().find("hackme"), std::string::npos) << run.describe();
    }
}

TEST(StreamerProgramTest, EncoderRefusalIsNamed) {
    // The Opus encoder takes 48, 24, 16, 12 and 8 kHz only.
    TestDirectory dir;
    StreamerRun run(dir, {"-d", "nosuchdevice", "-e", "OPUS", "44100", "stereo", "-O", dir.file("out.ogg")});
    ASSERT_TRUE(run.waitForExit(kActs).exitedWith(1)) << run.describe();
    const std::string errors = run.standardError();
    EXPECT_NE(errors.find("Error setting up the streamer: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("44100"), std::string::npos) << errors;
}

TEST(StreamerProgramTest, MissingCaptureDeviceSendsNothingAndIdles) {
    TestDirectory dir;
    const std::uint16_t port = vela::test::freeRtpPort();
    Poco::Net::DatagramSocket receiver(Poco::Net::SocketAddress("127.0.0.1", port));
    receiver.setReceiveTimeout(Poco::Timespan(0, 100000));
    StreamerRun run(
        dir, {"-d", "nosuchdevice", "-e", "MULAW", "8000", "mono", "-O", "rtp://127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(run.waitForOutputLines("Created stream output", 1, kActs)) << run.describe();
    std::this_thread::sleep_for(500ms);
    const double cpuBefore = vela::test::cpuSeconds(run.process().pid());
    const auto start = std::chrono::steady_clock::now();
    int datagrams = 0;
    char buffer[2048];
    while (std::chrono::steady_clock::now() - start < 4500ms) {
        try {
            datagrams += receiver.receiveBytes(buffer, sizeof buffer) > 0 ? 1 : 0;
        } catch (const Poco::TimeoutException&) {
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuShare = (vela::test::cpuSeconds(run.process().pid()) - cpuBefore) / seconds;

    EXPECT_FALSE(run.waitForExit(0ms).ended) << run.describe();
    EXPECT_EQ(datagrams, 0);
    EXPECT_EQ(run.countOutputLines("Status: UP"), 0) << run.describe();
    // A spin takes a whole core; the retries took 0.2-0.7 % of one here, and
    // 3.1 % beside a busy loop per core.
    EXPECT_LT(cpuShare, 0.05 * kSlowdown);
}

} // namespace
