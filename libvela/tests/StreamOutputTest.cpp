// ctest-batch
#include "Exception.h"
#include "FrameFactory.h"
#include "FrameFormat.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "RtpToneSender.h"
#include "TestDirectory.h"
#include "audio/AudioEncoder.h"
#include "audio/AudioPacket.h"
#include "audio/StreamOutput.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Message.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vela;
using test::LogCapture;

const FrameFormat kMono44k(ChannelLayout::MONO, SampleFormat::S16I, 44100);

struct TargetCase {
    const char* name;
    std::string uri;
    std::string format;
    std::string target;
    std::string muxer;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, SchemeNamesTheMuxerUnlessAFormatIsGiven) {
    const TargetCase& c = GetParam();
    LogCapture log;
    StreamOutput output(c.uri, c.format);
    EXPECT_EQ(log.count("uri " + c.target + ", format "), 1) << log.dump();
    EXPECT_EQ(log.count("Output muxer format: " + c.muxer), 1) << log.dump();
    EXPECT_FALSE(output.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetTest,
                         ::testing::Values(TargetCase{"rtp", "rtp://239.1.1.1:5004", "", "rtp://239.1.1.1:5004", "rtp"},
                                           TargetCase{"udp_mpegts", "udp://239.1.1.1:1234", "mpegts",
                                                      "udp://239.1.1.1:1234", "mpegts"},
                                           TargetCase{"file_uri", "file:///tmp/x.ts", "mpegts", "/tmp/x.ts", "mpegts"},
                                           // No name: libavformat guesses from the file name.
                                           TargetCase{"guessed", "/tmp/a.mp3", "", "/tmp/a.mp3", "mp3"}),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

std::string constructionError(const std::string& uri, const std::string& format) {
    try {
        StreamOutput output(uri, format);
    } catch (const UnsupportedException& e) {
        return e.what();
    }
    return "";
}

TEST(StreamOutputTest, UnusableTargetsThrow) {
    LogCapture log;
    EXPECT_EQ(constructionError("rtp://127.0.0.1:99999999", ""), "Error decoding output uri!");
    EXPECT_TRUE(log.contains("exception decoding uri. msg='"));
    EXPECT_EQ(constructionError("udp://127.0.0.1:1234", ""), "Unable to allocate context for output format!");
    EXPECT_EQ(constructionError("/tmp/no-such-muxer.xyzzy", ""), "Unable to allocate context for output format!");
}

// The URI reaches log lines, the SDP and the protocols' requests: nothing in
// it may add a line to any of them, and the refusal quotes it escaped.
TEST(StreamOutputTest, UrisThatWouldAddLinesAreRefused) {
    struct Case {
        std::string uri;
        std::string format;
        std::string logged;
    };
    const Case cases[] = {
        {"rtp://h\r\na=recvonly:5004", "", "invalid output uri 'rtp://h\\r\\na=recvonly:5004'"},
        {"rtp://127.0.0.1:5004?ttl=1\r\nc=IN IP4 10.0.0.1", "",
         "invalid output uri 'rtp://127.0.0.1:5004?ttl=1\\r\\nc="},
        {"icecast://source:pw@127.0.0.1:8000/live\r\nX-Injected: 1", "mp3", "invalid output uri '"},
        {"rtp://127.0.0.1:12\n34", "", "invalid output uri 'rtp://127.0.0.1:12\\n34'"},
        {std::string("rtp://127.0.0.1\0:5004", 21), "", "invalid output uri 'rtp://127.0.0.1\\x00:5004'"},
        {"/tmp/out\x7f.ts", "mpegts", "invalid output uri '/tmp/out\\x7f.ts'"},
        {"rtp://h%0d%0aa=x:5004", "", "invalid host 'h%0d%0aa=x'"},
        {"rtp://a b:5004", "", "invalid host 'a b'"},
        {"icecast://source:pw@h\"x:8000/live", "mp3", "invalid host 'h\"x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        LogCapture log;
        EXPECT_EQ(constructionError(c.uri, c.format), "Error decoding output uri!");
        EXPECT_EQ(log.count(c.logged, Poco::Message::PRIO_ERROR), 1) << log.dump();
        for (const auto& text : log.texts()) {
            EXPECT_EQ(text.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << text;
        }
    }
}

TEST(StreamOutputTest, SdpAnnouncesTheTargetsAddressFamily) {
    struct Case {
        std::string host;
        std::string connection;
    };
    const Case cases[] = {
        {"127.0.0.1", "c=IN IP4 127.0.0.1\r\n"},
        {"[::1]", "c=IN IP6 ::1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        StreamOutput output("rtp://" + c.host + ":" + std::to_string(test::freeRtpPort()), "");
        output.getOutputInfo()->createEncoder(CodecId::MULAW,
                                              FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 8000), {});
        const std::string sdp = output.getOutputInfo()->getSdp();
        EXPECT_NE(sdp.find(c.connection), std::string::npos) << sdp;
    }
}

// An MPEG-TS file fed by an MP2 encoder (1152 samples in 1/44100).
struct TsFile {
    test::TestDirectory dir;
    std::string path = dir.file("out.ts");
    StreamOutput output{path, "mpegts"};
    std::shared_ptr<AudioEncoder> encoder = output.getOutputInfo()->createEncoder(CodecId::MP2, kMono44k, {});
};

AudioPacket packetOf(std::int64_t pts, std::int64_t dts, std::int64_t duration, AVRational timeBase) {
    AudioPacket packet;
    packet.timeBase = timeBase;
    EXPECT_EQ(av_new_packet(&packet.packet, 64), 0);
    packet.packet.pts = pts;
    packet.packet.dts = dts;
    packet.packet.duration = duration;
    return packet;
}

struct RepairCase {
    const char* name;
    std::vector<std::int64_t> incoming; // pts = dts, duration 1000, in 1/90000
    std::vector<std::int64_t> written;
    int dtsLines;
    int ptsLines;
};

class RepairTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTest, TimestampsIncreaseStrictlyAndShiftsPersist) {
    const RepairCase& c = GetParam();
    LogCapture log;
    TsFile file;
    ASSERT_EQ(file.output.openStream({}, {}), ReturnCode::OK);
    std::vector<std::int64_t> written;
    for (std::int64_t ts : c.incoming) {
        AudioPacket packet = packetOf(ts, ts, 1000, AVRational{1, 90000});
        ASSERT_EQ(file.output.writePacket(packet), ReturnCode::OK);
        EXPECT_EQ(packet.packet.pts, packet.packet.dts);
        written.push_back(packet.packet.dts);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(log.count("DTS was wrapped around...", Poco::Message::PRIO_INFORMATION), c.dtsLines);
    EXPECT_EQ(log.count("PTS was wrapped around...", Poco::Message::PRIO_INFORMATION), c.ptsLines);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairTest,
                         ::testing::Values(RepairCase{"negative_start", {-1024, 0, 1000}, {0, 1024, 2024}, 1, 1},
                                           RepairCase{
                                               "repeated", {100, 1100, 1100, 2100}, {100, 1100, 2100, 3100}, 1, 1},
                                           RepairCase{"increasing", {100, 1100, 2100}, {100, 1100, 2100}, 0, 0}),
                         [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(StreamOutputTest, PacketsAreRescaledToTheStreamTimeBase) {
    TsFile file;
    ASSERT_EQ(file.output.openStream({}, {}), ReturnCode::OK);
    file.encoder->setPacketSink(std::shared_ptr<PacketSink>(&file.output, [](PacketSink*) {}));
    for (int i = 0; i < 50; ++i) {
        AudioFrame frame = test::makeFrame(kMono44k, 1152, 0, test::SamplePattern::RAMP, i * 1152);
        ASSERT_EQ(file.encoder->writeFrame(frame), ReturnCode::OK);
    }
    file.output.closeStream();
    EXPECT_EQ(file.output.getLastErrorMsg(), "Stream closed");
    const auto packets = test::readPackets(file.path);
    ASSERT_GE(packets.size(), 40u);
    for (const auto& packet : packets) {
        EXPECT_EQ(packet.timeBase.den, 90000);
        EXPECT_EQ(packet.packet.duration, 2351);
    }
}

TEST(StreamOutputTest, OpenAndWriteStates) {
    LogCapture log;
    TsFile file;
    AudioPacket packet = packetOf(0, 0, 1000, AVRational{1, 90000});
    EXPECT_EQ(file.output.writePacket(packet), ReturnCode::E_BADSTATE);
    EXPECT_TRUE(log.contains("stream is not open."));
    ASSERT_EQ(file.output.openStream({}, {{"mpegts_flags", "resend_headers"}}), ReturnCode::OK);
    EXPECT_TRUE(file.output.isOpen());
    EXPECT_TRUE(log.contains("Muxer options:  mpegts_flags(resend_headers),"));
    EXPECT_EQ(file.output.openStream({}, {}), ReturnCode::E_BADSTATE);
    EXPECT_EQ(log.count("stream is already open.", Poco::Message::PRIO_ERROR), 1);
    EXPECT_EQ(file.output.getMuxerOptions().at("mpegts_flags"), "resend_headers");
    file.output.closeStream();
    EXPECT_FALSE(file.output.isOpen());
    // A reopen starts the timestamps afresh.
    ASSERT_EQ(file.output.openStream({}, {}), ReturnCode::OK);
    AudioPacket first = packetOf(10, 10, 1000, AVRational{1, 90000});
    EXPECT_EQ(file.output.writePacket(first), ReturnCode::OK);
    EXPECT_EQ(first.packet.dts, 10);
}

// libavformat remembers each stream's last dts; a reopened output must still
// take a run whose timestamps start afresh.
TEST(StreamOutputTest, ReopenedOutputTakesTimestampsThatStartAfresh) {
    LogCapture log;
    TsFile file;
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(file.output.openStream({}, {}), ReturnCode::OK);
        for (int i = 0; i < 10; ++i) {
            AudioPacket packet = packetOf(i * 1000, i * 1000, 1000, AVRational{1, 90000});
            ASSERT_EQ(file.output.writePacket(packet), ReturnCode::OK) << "run " << run << ", packet " << i;
            EXPECT_EQ(packet.packet.dts, i * 1000);
        }
        file.output.closeStream();
    }
    EXPECT_FALSE(log.contains("could not write packet")) << log.dump();
}

TEST(StreamOutputTest, UnopenableTargetGivesEndOfFileWithItsText) {
    LogCapture log;
    StreamOutput output("/nonexistent-folder/out.ts", "mpegts");
    output.getOutputInfo()->createEncoder(CodecId::MP2, kMono44k, {});
    EXPECT_EQ(output.openStream({}, {}), ReturnCode::E_EOF);
    EXPECT_EQ(output.getLastErrorMsg(), "No such file or directory");
    EXPECT_TRUE(log.contains("Could not open output stream: No such file or directory"));
    EXPECT_FALSE(output.isOpen());
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for (Poco::DirectoryIterator it(std::string("/proc/self/fd")), end; it != end; ++it) {
        ++count;
    }
    return count;
}

TEST(StreamOutputTest, RefusedHeaderLeaksNoDescriptor) {
    LogCapture log;
    // RTP has no payload format for FLAC: the header is refused after the I/O opened.
    StreamOutput output("rtp://127.0.0.1:" + std::to_string(test::freeRtpPort()), "");
    output.getOutputInfo()->createEncoder(CodecId::FLAC, kMono44k, {});
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(output.openStream({}, {}), ReturnCode::E_IO);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(output.isOpen());
    EXPECT_FALSE(output.getLastErrorMsg().empty());
    EXPECT_EQ(log.count("could not write stream header: "), 20);
}

TEST(StreamOutputTest, VorbisSdpIsWhole) {
    StreamOutput output("rtp://127.0.0.1:" + std::to_string(test::freeRtpPort()), "");
    output.getOutputInfo()->createEncoder(CodecId::VORBIS,
                                          FrameFormat(ChannelLayout::STEREO, SampleFormat::FLTP, 48000), {});
    const std::string sdp = output.getOutputInfo()->getSdp();
    EXPECT_GT(sdp.size(), 512u);
    ASSERT_GE(sdp.size(), 2u);
    EXPECT_EQ(sdp.substr(sdp.size() - 2), "\r\n");
    EXPECT_NE(sdp.find("a=rtpmap:96 vorbis/48000/2"), std::string::npos) << sdp;
    EXPECT_EQ(output.getOutputInfo()->streams.size(), 1u);
    EXPECT_EQ(output.getOutputInfo()->streams[0]->getCodecId(), CodecId::VORBIS);
}

struct PayloadTypeCase {
    const char* name;
    CodecId codec;
    FrameFormat format;
    int payloadType;
};

class PayloadTypeTest : public ::testing::TestWithParam<PayloadTypeCase> {};

// A receiver reads the payload type from the SDP, taken before the output
// opens, and drops datagrams of any other, also after a reconnect.
TEST_P(PayloadTypeTest, DatagramsCarryTheTypeTheSdpAnnounces) {
    const PayloadTypeCase& c = GetParam();
    const std::uint16_t port = test::freeRtpPort();
    Poco::Net::DatagramSocket receiver(Poco::Net::SocketAddress("127.0.0.1", port));
    receiver.setReceiveTimeout(Poco::Timespan(2, 0));
    StreamOutput output("rtp://127.0.0.1:" + std::to_string(port), "");
    auto encoder = output.getOutputInfo()->createEncoder(c.codec, c.format, {});
    encoder->setPacketSink(std::shared_ptr<PacketSink>(&output, [](PacketSink*) {}));
    const std::string sdp = output.getOutputInfo()->getSdp();
    EXPECT_NE(sdp.find("RTP/AVP " + std::to_string(c.payloadType) + "\r\n"), std::string::npos) << sdp;
    std::int64_t position = 0;
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(output.openStream({}, {}), ReturnCode::OK);
        for (int i = 0; i < 50; ++i, position += 1024) {
            AudioFrame frame = test::makeFrame(c.format, 1024, position, test::SamplePattern::RAMP, position);
            ASSERT_EQ(encoder->writeFrame(frame), ReturnCode::OK);
        }
        unsigned char datagram[2048];
        ASSERT_GE(receiver.receiveBytes(datagram, sizeof datagram), 12) << "run " << run;
        EXPECT_EQ(datagram[1] & 0x7f, c.payloadType) << "run " << run;
        output.closeStream();
        while (receiver.available() > 0) {
            static_cast<void>(receiver.receiveBytes(datagram, sizeof datagram));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadTypeTest,
    ::testing::Values(PayloadTypeCase{"static_mulaw", CodecId::MULAW,
                                      FrameFormat(ChannelLayout::MONO, SampleFormat::S16I, 8000), 0},
                      PayloadTypeCase{"dynamic_aac", CodecId::AAC,
                                      FrameFormat(ChannelLayout::STEREO, SampleFormat::FLTP, 48000), 96}),
    [](const ::testing::TestParamInfo<PayloadTypeCase>& info) { return std::string(info.param.name); });

TEST(StreamOutputTest, DrainedHandleStaysStoppedAfterAReopen) {
    TsFile file;
    ASSERT_EQ(file.output.openStream({}, {}), ReturnCode::OK);
    file.output.drain(true);
    EXPECT_TRUE(file.output.isOpen());
    file.output.closeStream();
    ASSERT_EQ(file.output.openStream({}, {}), ReturnCode::OK);
    AudioPacket packet = packetOf(0, 0, 1000, AVRational{1, 90000});
    EXPECT_EQ(file.output.writePacket(packet), ReturnCode::E_EOF);
}

} // namespace
