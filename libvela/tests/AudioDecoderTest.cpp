// ctest-labels: portable
#include "Exception.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"
#include "PcmCaptureSink.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioDecoderImpl.h"
#include "audio/AudioPacket.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <Poco/File.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

namespace {

using namespace vela;
using test::LogCapture;
using test::PcmCaptureSink;

// Feeds encoded audio packets to the decoder and checks the frames, return codes, counters and log
// lines that come out. Small sine files are generated on demand and cached in a shared directory,
// then split into packets and written one at a time into a decoder whose sink records the PCM.
// Files glued together force a format change in mid-stream, and glued packets make one write yield
// two frames. The cases cover format changes, metadata, refusing or missing sinks, draining,
// failed construction and random input.
void concatenate(const std::string& first, const std::string& second, const std::string& out) {
    std::ofstream output(out, std::ios::binary);
    for (const auto& part : {first, second}) {
        std::ifstream input(part, std::ios::binary);
        output << input.rdbuf();
    }
}

// Probes the file and returns its first stream, which a decoder can be built from. A failed open
// is only recorded as a test failure; a file without streams then throws from at(0).
std::shared_ptr<const StreamInfo> describe(const std::string& path) {
    StreamInput input;
    EXPECT_TRUE(input.open(path, "", {}, CodecId::UNKNOWN).ok);
    return input.getSourceInfo()->streams.at(0);
}

// One packet holding the data of both, with the first one's time base.
AudioPacket joined(const AudioPacket& first, const AudioPacket& second) {
    AudioPacket both;
    both.timeBase = first.timeBase;
    // Allocates the payload with the padding FFmpeg's parsers and decoders may read past the end,
    // and sets the size. The two copies below fill exactly that size.
    av_new_packet(&both.packet, first.packet.size + second.packet.size);
    std::memcpy(both.packet.data, first.packet.data, first.packet.size);
    std::memcpy(both.packet.data + first.packet.size, second.packet.data, second.packet.size);
    return both;
}

// Media made on first use: each test runs in its own process.
class AudioDecoderTest : public ::testing::Test {
protected:
    // The pointer is still null if no test asked for a file, and deleting null does nothing.
    static void TearDownTestSuite() { delete dir; }
    static std::string file(const std::string& name) {
        if (dir == nullptr) {
            dir = new test::TestDirectory;
        }
        const std::string path = dir->file(name);
        // A file is encoded once per directory; later requests for the name return the existing
        // path.
        if (Poco::File(path).exists()) {
            return path;
        }
        const std::vector<std::string> mp3 = {"-c:a", "libmp3lame", "-b:a", "128k"};
        // Leaves out the Xing header frame and the ID3v2 tag, so the files hold plain audio frames
        // from the first byte. Otherwise the second file's header would land in the middle of a
        // joined stream and upset the packet counts.
        const std::vector<std::string> raw = {"-write_xing", "0", "-id3v2_version", "0"};
        if (name == "a44.mp3") {
            test::makeSine(path, mp3, 1, 2, 44100, raw);
        } else if (name == "a48.mp3") {
            test::makeSine(path, mp3, 1, 2, 48000, raw);
        } else if (name == "ratechange.mp3") {
            // The nested calls create both parts first if they don't exist yet.
            concatenate(file("a44.mp3"), file("a48.mp3"), path);
        } else if (name == "st.aac") {
            test::makeSine(path, {"-c:a", "aac", "-b:a", "128k"}, 1, 2);
        } else if (name == "six.aac") {
            test::makeSine(path, {"-c:a", "aac", "-b:a", "256k"}, 1, 6);
        } else if (name == "to51.aac") {
            // This works as a plain byte copy because raw AAC files carry an ADTS header on every
            // frame, so the channel count can change from one frame to the next.
            concatenate(file("st.aac"), file("six.aac"), path);
        } else if (name == "s.mp3") {
            test::makeSine(path, mp3, 1);
        } else if (name == "s.ogg") {
            test::makeSine(path, {"-c:a", "libvorbis", "-q:a", "4"}, 1);
        } else if (name == "s.flac") {
            test::makeSine(path, {"-c:a", "flac"}, 1);
        } else if (name == "s.opus") {
            test::makeSine(path, {"-c:a", "libopus"}, 1);
        } else if (name == "mulaw.wav") {
            test::makeSine(path, {"-ar", "8000", "-c:a", "pcm_mulaw"}, 1, 1);
        }
        // A name without a branch above also ends here, with a path to a file that was never made.
        return path;
    }
    static test::TestDirectory* dir;
};
test::TestDirectory* AudioDecoderTest::dir = nullptr;

// The first decoded frame fixes the output format. Once the rate goes from 44100 to 48000, no
// frame may reach the sink any more, and the writer must be told for each packet rather than once.
TEST_F(AudioDecoderTest, RateChangeRefusesEveryFrameOfTheNewFormat) {
    LogCapture logs;
    // Codec only: the probe of the joined file reports the last rate seen
    // (48000), and FFmpeg stamps the first frame with the parameters' rate.
    auto decoder = std::make_shared<AudioDecoder>(CodecId::MP3);
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    const auto first = test::readPackets(file("a44.mp3"));
    auto packets = test::readPackets(file("ratechange.mp3"));
    // Makes sure that more than ten packets follow the junction, so the checks on refusals can't
    // pass on an empty range.
    ASSERT_GT(packets.size(), first.size() + 10);
    std::vector<ReturnCode> codes;
    for (auto& packet : packets) {
        codes.push_back(decoder->writePacket(packet));
    }
    // OK up to the junction (the decoder may still finish one frame of the
    // old rate with the first new packet), E_BADVAL for every packet after.
    const auto firstRefused = std::find(codes.begin(), codes.end(), ReturnCode::E_BADVAL) - codes.begin();
    EXPECT_GE(firstRefused, static_cast<long>(first.size()));
    EXPECT_LE(firstRefused, static_cast<long>(first.size()) + 1);
    // Together with the count below, this leaves no room for a mixture: the codes are one unbroken
    // run of OK followed by one unbroken run of E_BADVAL.
    EXPECT_EQ(std::count(codes.begin(), codes.begin() + firstRefused, ReturnCode::OK), firstRefused);
    const int refused = static_cast<int>(codes.size() - firstRefused);
    EXPECT_EQ(std::count(codes.begin() + firstRefused, codes.end(), ReturnCode::E_BADVAL), refused);
    for (const auto& frame : capture->frames()) {
        EXPECT_EQ(frame.rate, 44100);
    }
    // Each accepted packet gives one MP3 frame of 1152 samples for each of two channels, so ten
    // accepted packets would leave 10 * 1152 * 2 = 23040 captured values.
    EXPECT_EQ(capture->samples().size(), static_cast<std::size_t>(firstRefused) * 1152 * 2);
    // The counter is kept per channel while the capture holds interleaved values, hence the factor
    // 2.
    EXPECT_EQ(decoder->getCounters().samplesDelivered * 2, capture->samples().size());
    // Unlike failed deliveries, format changes are logged on every refusal, with both formats
    // alongside.
    EXPECT_EQ(logs.count("frame format changed!", Poco::Message::PRIO_ERROR), refused);
    EXPECT_EQ(logs.count("initial format:\n", Poco::Message::PRIO_NOTICE), refused);
    EXPECT_EQ(logs.count("new format:\n", Poco::Message::PRIO_NOTICE), refused);
    EXPECT_TRUE(logs.contains("48000")) << logs.dump();
}

// The same rule as for a rate change, applied to the channel count. The exact junction isn't
// checked here, only that some packets are refused, that each refusal is logged, and that nothing
// but stereo reaches the sink.
TEST_F(AudioDecoderTest, SwitchToSixChannelsIsAFormatChange) {
    LogCapture logs;
    auto decoder = std::make_shared<AudioDecoder>(describe(file("to51.aac")));
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    int refused = 0;
    for (auto& packet : test::readPackets(file("to51.aac"))) {
        const ReturnCode rc = decoder->writePacket(packet);
        EXPECT_TRUE(rc.ok || rc == ReturnCode::E_BADVAL) << rc.text;
        // The comparison adds 1 for a refusal and 0 otherwise.
        refused += rc == ReturnCode::E_BADVAL;
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(logs.count("frame format changed!", Poco::Message::PRIO_ERROR), refused);
    EXPECT_EQ(logs.count("unsupported layout", Poco::Message::PRIO_NOTICE), refused) << logs.dump();
    for (const auto& frame : capture->frames()) {
        EXPECT_EQ(frame.channels, 2);
    }
}

TEST_F(AudioDecoderTest, MetadataTravelsFromPacketsToFrames) {
    // The first Vorbis packet yields no frame: its map waits for the next frame.
    {
        auto decoder = std::make_shared<AudioDecoder>(describe(file("s.ogg")));
        auto capture = std::make_shared<PcmCaptureSink>();
        decoder->setFrameSink(capture);
        auto packets = test::readPackets(file("s.ogg"));
        packets[0].metadata = {{"title", "T1"}};
        ASSERT_TRUE(decoder->writePacket(packets[0]).ok);
        EXPECT_TRUE(capture->frames().empty());
        ASSERT_TRUE(decoder->writePacket(packets[1]).ok);
        ASSERT_TRUE(decoder->writePacket(packets[2]).ok);
        const auto frames = capture->frames();
        // Three packets give two frames. The map set on the first packet has to survive the write
        // that produced nothing and then appear once, not on both frames.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].metadata, (std::map<std::string, std::string>{{"title", "T1"}}));
        EXPECT_TRUE(frames[1].metadata.empty());
    }
    // A packet holding two MP3 frames: the first frame carries the map.
    {
        auto decoder = std::make_shared<AudioDecoder>(describe(file("s.mp3")));
        auto capture = std::make_shared<PcmCaptureSink>();
        decoder->setFrameSink(capture);
        auto packets = test::readPackets(file("s.mp3"));
        // Two whole MP3 frames in one packet make a single write deliver twice, which is the only
        // way to see which of them gets the map.
        AudioPacket both = joined(packets[5], packets[6]);
        both.metadata = {{"StreamTitle", "X"}};
        ASSERT_TRUE(decoder->writePacket(both).ok);
        const auto frames = capture->frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].metadata.at("StreamTitle"), "X");
        EXPECT_TRUE(frames[1].metadata.empty());
        EXPECT_EQ(decoder->getCounters().framesDelivered, 2u);
    }
}

TEST_F(AudioDecoderTest, DeliveryEdgeCases) {
    // Three ways a delivery can end: without a sink, with a sink already drained, and with a
    // running sink that answers with an error.
    enum Sink { NONE, STOPPED, REFUSING };
    struct Case {
        const char* name;
        Sink sink;
        ReturnCode code;
        // Whether the delivered counters move. They do without a sink, since that counts as
        // success, but not when the sink refuses the frame.
        bool countersGrow;
        const char* log;
    };
    const Case cases[] = {
        {"no sink", NONE, ReturnCode::OK, true, nullptr},
        {"stopped sink", STOPPED, ReturnCode::E_BADSTATE, false, "failed to deliver frame: Invalid State"},
        {"refusing sink", REFUSING, ReturnCode::E_PIPE, false, "failed to deliver frame: PIPE Error"},
    };
    const auto packets = test::readPackets(file("s.mp3"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto decoder = std::make_shared<AudioDecoder>(describe(file("s.mp3")));
        auto capture = std::make_shared<PcmCaptureSink>();
        if (c.sink != NONE) {
            decoder->setFrameSink(capture);
        }
        if (c.sink == STOPPED) {
            capture->drain(false);
        } else if (c.sink == REFUSING) {
            capture->setResult(ReturnCode::E_PIPE);
        }
        AudioPacket packet = packets[3];
        // The sink's own code comes back to the caller unchanged, so a writer can tell a stopped
        // sink from a broken one.
        EXPECT_EQ(decoder->writePacket(packet), c.code);
        EXPECT_EQ(decoder->getCounters().framesDelivered > 0, c.countersGrow);
        EXPECT_EQ(decoder->getCounters().samplesDelivered > 0, c.countersGrow);
        // This count follows what was decoded, not what was accepted: one MP3 frame adds 1152
        // samples per channel even if the sink turned it down.
        EXPECT_EQ(decoder->getcurrentFrameCount(), 1152) << "the source count grows in every case";
        if (c.log != nullptr) {
            EXPECT_EQ(logs.count(c.log, Poco::Message::PRIO_ERROR), 1) << logs.dump();
        }
    }
}

// A stopped sink refuses every frame still on its way: each refusal is
// answered, but the log gets the first and then every twentieth.
TEST_F(AudioDecoderTest, RepeatedRefusalIsLoggedThroughTheRepeatCounter) {
    LogCapture logs;
    auto decoder = std::make_shared<AudioDecoder>(describe(file("s.mp3")));
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    capture->drain(false);
    const auto packets = test::readPackets(file("s.mp3"));
    // The loop below reads up to index 39.
    ASSERT_GE(packets.size(), 40u);
    // Indexes 3 to 39 make 37 refusals. With the first logged and then every twentieth, that gives
    // two lines; a third would need about forty.
    for (std::size_t i = 3; i < 40; ++i) {
        AudioPacket packet = packets[i];
        EXPECT_EQ(decoder->writePacket(packet), ReturnCode::E_BADSTATE);
    }
    EXPECT_EQ(logs.count("failed to deliver frame: Invalid State", Poco::Message::PRIO_ERROR), 2) << logs.dump();
}

// A refused frame ends the write at once, which leaves the rest of the packet's output inside the
// decoder. Draining must hand that over before it drains the sink, because a drained sink refuses
// everything.
TEST_F(AudioDecoderTest, DrainPassesTheRemainingFramesThenDrainsTheSink) {
    auto decoder = std::make_shared<AudioDecoder>(describe(file("s.mp3")));
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    auto packets = test::readPackets(file("s.mp3"));
    AudioPacket both = joined(packets[5], packets[6]);
    both.metadata = {{"title", "T2"}};
    // The sink refuses the first frame, so the second stays in the decoder.
    capture->setResult(ReturnCode::E_PIPE);
    EXPECT_EQ(decoder->writePacket(both), ReturnCode::E_PIPE);
    // The sink has to accept again before the drain, or the remaining frame would be refused as
    // well.
    capture->setResult(ReturnCode::OK);
    decoder->drain(true);
    ASSERT_EQ(capture->frames().size(), 1u);
    // A drained frame keeps the map the last frame left.
    EXPECT_EQ(capture->frames()[0].metadata, (std::map<std::string, std::string>{{"title", "T2"}}));
    // One drain of the decoder reaches the sink exactly once.
    EXPECT_EQ(capture->drains(), 1);
    EXPECT_EQ(decoder->getCounters().framesDelivered, 0u) << "drained frames are not counted";
    AudioPacket late = packets[7];
    EXPECT_EQ(decoder->writePacket(late), ReturnCode::E_EOF) << "the guard refuses after a drain";
}

TEST_F(AudioDecoderTest, DrainedDecoderFailsPacketsUntilFlushed) {
    // Behind the guard, as a chain that reuses the implementation would see it.
    struct Owner : ObjectBase {
        Owner() : ObjectBase("decoder") {}
    } owner;
    LogCapture logs;
    // Built from a codec id alone, with no stream description.
    AudioDecoderImpl impl(owner, CodecId::MP3, nullptr);
    auto packets = test::readPackets(file("s.mp3"));
    ASSERT_TRUE(impl.writePacket(packets[0]).ok);
    // Tells the codec that its input has ended. From then on FFmpeg rejects new packets until its
    // buffers are flushed.
    impl.drain();
    // The error comes from the codec and is reported as E_IO, whereas the guarded decoder answers
    // E_EOF before the codec is asked.
    EXPECT_EQ(impl.writePacket(packets[1]), ReturnCode::E_IO);
    EXPECT_EQ(logs.count("failed to send packet into decoder. averror=", Poco::Message::PRIO_ERROR), 1);
    // Resets the codec so that the same instance can start on a new stream, without being built
    // again.
    impl.flush();
    EXPECT_TRUE(impl.writePacket(packets[2]).ok);
}

TEST_F(AudioDecoderTest, ConstructionFailures) {
    // One value stands for an unknown codec, the other is forced in by a cast; neither may leave a
    // half-built decoder behind, so the constructor throws.
    for (const auto codec : {CodecId::UNKNOWN, static_cast<CodecId>(99)}) {
        LogCapture logs;
        try {
            AudioDecoder decoder(codec);
            ADD_FAILURE() << "no exception for " << codec;
        } catch (const UnsupportedException& e) {
            EXPECT_STREQ(e.what(), "Unable to find codec");
        }
        EXPECT_EQ(logs.count("could not find decoder", Poco::Message::PRIO_ERROR), 1);
    }
}

TEST_F(AudioDecoderTest, RandomBytesNeverCrash) {
    // The fixed seed makes a failure repeatable. The generator is shared by all codecs, so
    // changing the order of the names changes the bytes each of them gets.
    std::mt19937 random(1234);
    for (const char* name : {"s.mp3", "st.aac", "s.flac", "s.ogg", "s.opus", "mulaw.wav"}) {
        SCOPED_TRACE(name);
        auto decoder = std::make_shared<AudioDecoder>(describe(file(name)));
        auto capture = std::make_shared<PcmCaptureSink>();
        decoder->setFrameSink(capture);
        for (int i = 0; i < 200; ++i) {
            AudioPacket packet;
            packet.timeBase = {1, 44100};
            // Sizes run from 1 to 2000. Zero is avoided because FFmpeg takes an empty packet as
            // the end of the stream, after which further packets would be rejected for that reason
            // alone.
            const int size = 1 + static_cast<int>(random() % 2000);
            av_new_packet(&packet.packet, size);
            for (int b = 0; b < size; ++b) {
                packet.packet.data[b] = static_cast<std::uint8_t>(random());
            }
            const ReturnCode code = decoder->writePacket(packet);
            // Garbage may decode by chance, be rejected by the codec, or look like a frame of
            // another format. These three answers are fine, and any other code is a failure.
            EXPECT_TRUE(code == ReturnCode::OK || code == ReturnCode::E_IO || code == ReturnCode::E_BADVAL)
                << code.text;
        }
    }
}

} // namespace
