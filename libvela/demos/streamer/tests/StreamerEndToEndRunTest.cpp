// ctest-labels: program
// vela-streamer capturing a paced test PCM (left 440 Hz, right 1000 Hz)
// into encoders and outputs of every kind, checked at the receivers.
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "DatagramRecorder.h"
#include "IcecastServer.h"
#include "MediaTools.h"
#include "PeerProcess.h"
#include "RtpToneSender.h"
#include "Sanitizers.h"
#include "StreamerRun.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vela::test;
using Clock = std::chrono::steady_clock;

// Sanitized builds capture in late bursts: arrival gaps there say nothing
// of the delay, and everything starts slower.
constexpr bool kArrivalTimesHold = !kSanitized;
constexpr int kSlowdown = kSanitizerSlowdown;

/// The paced capture device "cap": a 2 s loop of 440 Hz left, 1000 Hz right
/// (whole periods of both, so the loop has no seam).
class LeftRightCapture {
public:
    LeftRightCapture() {
        const std::string signal = rig.dir().file("lr.raw");
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000:duration=2", "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]",
                "-map", "[a]", "-f", "s16le", signal});
        rig.addPacedDevice("cap", {{"source", "file"}, {"infile", signal}, {"stats", statsPath()}});
    }

    /// Seconds of audio the streamer read from the device, over all its runs
    /// (a recovery from an overrun starts a new run, counted from zero).
    double capturedSeconds() const {
        std::ifstream in(statsPath());
        long long total = 0, last = 0;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(" client=");
            const long long client = at == std::string::npos ? last : std::stoll(line.substr(at + 8));
            total += client < last ? last : 0;
            last = client;
        }
        return static_cast<double>(total + last) / 48000;
    }

private:
    std::string statsPath() const { return rig.dir().file("cap.stats"); }

    AlsaTestRig rig;
};

/// ffprobe -show_streams -show_format as "STREAM.key" (first stream) and "FORMAT.key".
std::map<std::string, std::string> probe(const std::string& path) {
    std::istringstream lines(runTool("/usr/bin/ffprobe", {"-v", "error", "-show_streams", "-show_format", path}));
    std::map<std::string, std::string> fields;
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]" || line == "[FORMAT]") {
            section = line.substr(1, line.size() - 2);
        } else if (line.find('=') != std::string::npos && !section.empty()) {
            fields.emplace(section + "." + line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
        }
    }
    return fields;
}

/// The strongest frequency of one channel of any file ffmpeg reads.
double peakOf(const std::string& path, int rate, int channels, int channel,
              const std::vector<std::string>& inputArgs = {}) {
    const std::string raw = path + ".peak.raw";
    std::vector<std::string> args = inputArgs;
    args.insert(args.end(),
                {"-i", path, "-f", "s16le", "-ac", std::to_string(channels), "-ar", std::to_string(rate), raw});
    ffmpeg(args);
    return peakFrequency(raw, rate, channels, channel);
}

std::string port(std::uint16_t value) {
    return std::to_string(value);
}

std::unique_ptr<PeerProcess> receiver(const TestDirectory& dir, const std::string& name,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return PeerProcess::launch(argv, dir.file(name + ".out"), dir.file(name + ".err"));
}

TEST(StreamerEndToEndRunTest, FourEncodersFeedEightOutputs) {
    LeftRightCapture capture;
    TestDirectory dir;
    IcecastServer icecast(dir);
    const std::uint16_t mpegtsPort = freeRtpPort();
    const std::uint16_t ffmpegRtpPort = freeRtpPort();
    const std::vector<std::uint16_t> rtpPorts{freeRtpPort(), freeRtpPort(), freeRtpPort()};
    DatagramRecorder rtp(rtpPorts);
    auto mpegtsReceiver = receiver(
        dir, "mpegts",
        {"-i", "udp://127.0.0.1:" + port(mpegtsPort), "-t", "4", "-c", "copy", "-f", "mp3", dir.file("mpegts.mp3")});
    auto mulawReceiver =
        receiver(dir, "mulaw", {"-i", "rtp://127.0.0.1:" + port(ffmpegRtpPort), "-t", "4", dir.file("mulaw.wav")});
    // The receivers' launch is no part of the test (it took over 5 s beside other work).
    ASSERT_TRUE(waitUntilUdpBound(mpegtsPort, 30s));
    ASSERT_TRUE(waitUntilUdpBound(ffmpegRtpPort, 30s));

    const std::string iceUrl = "icecast://source:srcpass@127.0.0.1:" + port(icecast.port()) + "/live.mp3";
    const auto launched = Clock::now();
    // 85 ms of capture buffer: with 42 ms a machine busy with other tests
    // overruns now and then, and each overrun stretches the delayed outputs'
    // arrival gaps by the audio it lost.
    StreamerRun run(dir, {"-d",         "cap",
                          "-b",         "4096",
                          "-e",         "mp3",
                          "48000",      "stereo",
                          "-O",         dir.file("out.mp3"),
                          "-O",         "udp://127.0.0.1:" + port(mpegtsPort),
                          "-f",         "mpegts",
                          "-e",         "MULAW",
                          "8000",       "mono",
                          "-c",         "front_left",
                          "-O",         "rtp://127.0.0.1:" + port(rtpPorts[0]),
                          "-D",         "0",
                          "-O",         "rtp://127.0.0.1:" + port(rtpPorts[1]),
                          "--outdelay", "250",
                          "-O",         "rtp://127.0.0.1:" + port(rtpPorts[2]),
                          "-D",         "1000",
                          "-O",         "rtp://127.0.0.1:" + port(ffmpegRtpPort),
                          "-e",         "S16BE",
                          "48000",      "mono",
                          "-c",         "front_right",
                          "-O",         dir.file("right.raw"),
                          "-f",         "s16be",
                          "-e",         "MP3",
                          "48000",      "Stereo",
                          "-O",         iceUrl,
                          "-f",         "mp3",
                          "-p",         "content_type=audio/mpeg"});
    ASSERT_TRUE(run.waitForOutputLines("Status: UP", 4, 10s * kSlowdown)) << run.describe();
    const auto up = Clock::now();
    auto listener =
        receiver(dir, "listener", {"-i", icecast.url("/live.mp3"), "-t", "4", "-c", "copy", dir.file("icecast.mp3")});

    // A sanitized build takes seconds to come up: it still streams 9 s.
    std::this_thread::sleep_until(std::max(launched + 12s, up + 9s));
    run.process().sendSignal(SIGTERM);
    ASSERT_TRUE(run.waitForExit(5s).ended);

    EXPECT_EQ(run.countOutputLines("Created stream endpoint "), 4) << run.describe();
    EXPECT_EQ(run.countOutputLines("Created stream output "), 8) << run.describe();
    EXPECT_EQ(run.countOutputLines("Status: UP, Message: endpoint(streamer-endpoint."), 4) << run.describe();
    EXPECT_EQ(run.countOutputLines("Status: DOWN"), 0) << run.describe();
    EXPECT_EQ(run.standardError().find("Error"), std::string::npos);

    SCOPED_TRACE(run.describe());
    const double captured = capture.capturedSeconds();
    // The file keeps all the audio captured (an overrun of a busy machine
    // loses some: not the streamer's to keep); both channels keep their tone.
    const auto outMp3 = probe(dir.file("out.mp3"));
    EXPECT_EQ(outMp3.at("STREAM.codec_name"), "mp3");
    EXPECT_EQ(outMp3.at("STREAM.sample_rate"), "48000");
    EXPECT_EQ(outMp3.at("STREAM.channels"), "2");
    EXPECT_NEAR(std::stod(outMp3.at("FORMAT.duration")), captured, 1.0);
    EXPECT_NEAR(peakOf(dir.file("out.mp3"), 48000, 2, 1), 440, 15);
    EXPECT_NEAR(peakOf(dir.file("out.mp3"), 48000, 2, 2), 1000, 15);
    EXPECT_NEAR(peakOf(dir.file("right.raw"), 48000, 1, 1, {"-f", "s16be", "-ar", "48000", "-ac", "1"}), 1000, 15);

    for (auto* peer : {mpegtsReceiver.get(), mulawReceiver.get(), listener.get()}) {
        EXPECT_TRUE(peer->waitForExit(10s * kSlowdown).exitedWith(0)) << peer->log();
    }
    for (const char* received : {"mpegts.mp3", "icecast.mp3"}) {
        SCOPED_TRACE(received);
        const auto stream = probe(dir.file(received));
        EXPECT_EQ(stream.at("STREAM.codec_name"), "mp3");
        EXPECT_EQ(stream.at("STREAM.channels"), "2");
        EXPECT_NEAR(std::stod(stream.at("FORMAT.duration")), 4.0, 0.3);
    }
    const auto mulaw = probe(dir.file("mulaw.wav"));
    EXPECT_EQ(mulaw.at("STREAM.sample_rate"), "8000");
    EXPECT_EQ(mulaw.at("STREAM.channels"), "1");
    EXPECT_NEAR(peakOf(dir.file("mulaw.wav"), 8000, 1, 1), 440, 15);

    // A packet for every 20 ms captured (an overrun of a busy machine loses
    // audio before the streamer has it).
    const auto direct = rtp.received(0);
    EXPECT_NEAR(static_cast<double>(direct.size()) / 50, captured, 0.5);
    EXPECT_EQ(missingDatagrams(direct), 0);
    // Each delayed output sends the undelayed one's packets, its delay later:
    // all but the last ones, of the delay's length. The delay is counted in
    // packets: audio an overrun lost stretches it in wall-clock time.
    for (std::size_t i = 1; i < rtpPorts.size(); ++i) {
        const double nominalMs = i == 1 ? 250 : 1000;
        SCOPED_TRACE(nominalMs);
        const auto delayed = rtp.received(i);
        EXPECT_EQ(missingDatagrams(delayed), 0);
        EXPECT_NEAR(static_cast<double>(delayed.size()) + nominalMs / 20, static_cast<double>(direct.size()), 10);
        const std::vector<double> delays = pairedDelaysInDatagrams(direct, delayed);
        ASSERT_GT(delays.size(), 100u);
        if (kArrivalTimesHold) {
            // Whole packets of 20 ms: one either way.
            EXPECT_NEAR(median(delays), nominalMs / 20, 1.0);
        }
        // The delay holds as many packets all along.
        EXPECT_LE(delaySpread(delays), 1.0);
    }
}

TEST(StreamerEndToEndRunTest, IcecastGoneIsReportedAndTheOthersGoOn) {
    LeftRightCapture capture;
    TestDirectory dir;
    auto icecast = std::make_unique<IcecastServer>(dir);
    const std::uint16_t rtpPort = freeRtpPort();
    DatagramRecorder rtp({rtpPort});
    StreamerRun run(dir, {"-d",    "cap",
                          "-b",    "4096",
                          "-e",    "MP3",
                          "48000", "stereo",
                          "-O",    "icecast://source:srcpass@127.0.0.1:" + port(icecast->port()) + "/live.mp3",
                          "-f",    "mp3",
                          "-p",    "content_type=audio/mpeg",
                          "-e",    "MULAW",
                          "8000",  "mono",
                          "-O",    "rtp://127.0.0.1:" + port(rtpPort)});
    ASSERT_TRUE(run.waitForOutputLines("Status: UP", 2, 10s * kSlowdown)) << run.describe();
    std::this_thread::sleep_for(1s);

    icecast.reset();
    ASSERT_TRUE(run.waitForOutputLines("Status: DOWN, Message: endpoint(streamer-endpoint.", 1, 5s)) << run.describe();
    const std::string output = run.standardOutput();
    const std::string mp3Endpoint = output.substr(output.find("Created stream endpoint ") + 24, output.find('\n') - 24);
    EXPECT_NE(output.find("Status: DOWN, Message: endpoint(" + mp3Endpoint + ") text("), std::string::npos) << output;

    const std::size_t before = rtp.count(0);
    std::this_thread::sleep_for(1s);
    EXPECT_GE(rtp.count(0) - before, 40u) << "µ-law packets of 20 ms in a second";
    EXPECT_FALSE(run.waitForExit(0ms).ended) << run.describe();
}

} // namespace
