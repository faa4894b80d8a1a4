// ctest-timeout: 60
#include "player/RtpForwarder.h"

#include "platform/Device.h"

#include "AudioSignal.h"
#include "DeviceRoot.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PcmCaptureSink.h"
#include "PcmuReceiver.h"
#include "Eventually.h"
#include "RtpToneSender.h"
#include "audio/FrameReplicator.h"
#include "audio/StreamerEndpoint.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

namespace {

// Checks what loadRtpForwarder makes of the options in "sonarc", then runs one forwarder end to
// end. The fixture writes the options into a device root and load() hands over the device, the
// capturing sink and the format, so configure() has to run before load(). The table test tells
// apart no value, a value with null parts, and a value with both replicator and endpoint. The tone
// test writes frames to the replicator and looks for the same tone at an RTP receiver and in the
// sink.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

class RtpForwarderTest : public ::testing::Test {
protected:
    /// The package "sonarc" with the given options of "rtp_out" (none: no section).
    void configure(const std::map<std::string, std::string>& options) {
        std::string text;
        // With no options the package is written empty, without a section. With enable = false the
        // text is "config forwarder 'rtp_out'", then a tabbed "option enable 'false'" line.
        if (!options.empty()) {
            text = "config forwarder 'rtp_out'\n";
            for (const auto& [key, value] : options) {
                text += "\toption " + key + " '" + value + "'\n";
            }
        }
        root.writeUciPackage("sonarc", text);
    }
    std::optional<RtpForwarder> load() { return loadRtpForwarder(*device, alsa, kFormat, Poco::Logger::get("main")); }

    // The order of these members matters: use refers to root, and device is created while use is
    // in force. Destruction runs in reverse, so root goes last.
    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    // Shared, because load() passes the sink on while the test keeps it to read the captured
    // samples.
    std::shared_ptr<vela::test::PcmCaptureSink> alsa = std::make_shared<vela::test::PcmCaptureSink>();
};

TEST_F(RtpForwarderTest, BuildsOnlyWhatTheOptionsAsk) {
    const std::string port = std::to_string(vela::test::freeRtpPort());
    static const struct {
        const char* name;
        std::map<std::string, std::string> options;
        bool ends;        // start-up must end
        bool forwarder;   // a forwarder was built
        // Each case expects exact spelling: "TRUE" counts as disabled and "g711_ulaw" as a wrong
        // format. Of the failures, a bad format alone ends start-up; a bad URL is logged and
        // leaves a value without a forwarder.
        const char* line; // logged, "" for nothing
    } cases[] = {
        {"no options", {}, false, false, ""},
        {"disabled", {{"enable", "false"}}, false, false, "RTP forwarer is disabled"},
        {"enable in capitals",
         {{"enable", "TRUE"}, {"audio_format", "G711_ULAW"}},
         false,
         false,
         "RTP forwarer is disabled"},
        {"format in lower case",
         {{"enable", "true"}, {"audio_format", "g711_ulaw"}},
         true,
         false,
         "RTP forwarding audio format error!"},
        {"format missing",
         {{"enable", "true"}, {"url", "rtp://127.0.0.1:9"}},
         true,
         false,
         "RTP forwarding audio format error!"},
        {"url unusable",
         {{"enable", "true"}, {"audio_format", "G711_ULAW"}, {"url", "nowhere://x"}},
         false,
         false,
         "exception loading RTP forwarder: what='"},
        {"url that cannot be opened",
         {{"enable", "true"}, {"audio_format", "G711_ULAW"}, {"url", "rtp://no-such-host.invalid:5004"}},
         false,
         false,
         "exception loading RTP forwarder: what='openStream failed: "},
        {"mu-law",
         {{"enable", "true"}, {"audio_format", "G711_ULAW"}, {"url", "rtp://127.0.0.1:" + port}},
         false,
         true,
         "loaded RTP forwarder. url='rtp://127.0.0.1:"},
        {"PCM",
         {{"enable", "true"}, {"audio_format", "PCM16BE"}, {"url", "rtp://127.0.0.1:" + port}},
         false,
         true,
         "loaded RTP forwarder. url='rtp://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.options);
        // The capture lives as long as the fixture, so lines of the previous case would spoil the
        // count below.
        log.clear();
        const std::optional<RtpForwarder> forwarder = load();
        // An empty optional is the signal to end start-up. The assertion stops the test on a
        // mismatch, and the guard below skips cases that rightly have no value to look into.
        ASSERT_EQ(c.ends, !forwarder.has_value());
        if (forwarder) {
            EXPECT_EQ(c.forwarder, forwarder->replicator != nullptr);
            EXPECT_EQ(c.forwarder, forwarder->endpoint != nullptr);
        }
        if (*c.line != '\0') {
            EXPECT_EQ(1, log.count(c.line)) << log.dump();
        } else {
            // Without a section nothing may be logged to "main", not even that forwarding is
            // disabled.
            EXPECT_TRUE(log.texts("main").empty()) << log.dump();
        }
    }
}

TEST_F(RtpForwarderTest, SendsThePlayedToneAndStillFeedsTheCard) {
    sonarc::test::PcmuReceiver receiver(2);
    // Only its start: ffmpeg can take seconds to launch on a loaded machine.
    ASSERT_TRUE(vela::test::eventually([&] { return receiver.bound(); }, 30s)) << receiver.describe();
    const std::string url = receiver.url();

    configure({{"enable", "true"}, {"audio_format", "G711_ULAW"}, {"url", url}});
    const std::optional<RtpForwarder> forwarder = load();
    ASSERT_TRUE(forwarder && forwarder->replicator) << log.dump();
    // 4 s of a 440 Hz tone in 20 ms frames, at about the pace of a card.
    const int perFrame = 960;
    // 960 samples per channel are 20 ms at 48000 Hz, and 200 such frames make the 4 s. Frame 3
    // therefore starts at 3 * 960 = 2880.
    const std::vector<std::int16_t> tone = vela::test::sineSamples(2, 48000, 440, 12000, perFrame * 200);
    for (int i = 0; i < 200; ++i) {
        vela::AudioFrame frame = vela::test::makeFrameFrom(kFormat, tone, i * perFrame, perFrame, i * perFrame);
        // One write serves both outputs; the sink is not written to directly by this test.
        ASSERT_TRUE(forwarder->replicator->writeFrame(frame).ok);
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<std::int16_t> received = receiver.samples(10s);
    // 4000 samples are half a second at 8000 Hz, out of about 32000 for the whole tone, so lost or
    // late packets do not fail the test.
    ASSERT_GE(received.size(), 4000u) << receiver.describe();
    // The receiver's samples are analysed as one channel at 8000 Hz, the card's as two at 48000
    // Hz, with a tighter tolerance for the card.
    EXPECT_NEAR(440, vela::test::peakFrequency(received, 1, 8000), 25);
    EXPECT_NEAR(440, vela::test::peakFrequency(alsa->samples(), 2, 48000), 5);
    forwarder->endpoint->flush();
}

} // namespace
