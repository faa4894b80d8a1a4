// ctest-timeout: 300
#include "LogCapture.h"
#include "MediaTools.h"
#include "PacketCaptureSink.h"
#include "PcmCaptureSink.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioPacket.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace vela;
using test::MediaDir;
using test::PacketCaptureSink;
using test::PcmCaptureSink;

std::shared_ptr<const StreamInfo> firstKnownStream(const std::shared_ptr<SourceInfo>& info) {
    for (const auto& stream : info->streams) {
        if (stream->getCodecId() != CodecId::UNKNOWN) {
            return stream;
        }
    }
    return nullptr;
}

struct Decoded {
    int openCode = -1;
    int lastCode = -1;
    std::shared_ptr<SourceInfo> info;
    std::vector<std::int16_t> pcm;
    std::vector<test::CapturedFrame> frames;
};

// Opens `url`, decodes the chosen stream to the end and drains.
Decoded decodeAll(const std::string& url, unsigned timeoutMs = 5000) {
    Decoded result;
    StreamInput input;
    input.setTimeout(timeoutMs);
    result.openCode = input.open(url, "", {}, CodecId::UNKNOWN).code;
    if (result.openCode != ReturnCode::OK.code) {
        return result;
    }
    result.info = input.getSourceInfo();
    auto decoder = std::make_shared<AudioDecoder>(firstKnownStream(result.info));
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    ReturnCode rc = ReturnCode::OK;
    while ((rc = input.readPacket(decoder)).ok) {
    }
    result.lastCode = rc.code;
    decoder->drain(true);
    result.pcm = capture->samples();
    result.frames = capture->frames();
    return result;
}

TEST(StreamInputTest, LocalFilesDecodeAsFfmpegDoes) {
    MediaDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        int channels;
        const char* codecName;
        const char* layout;
    };
    const Case cases[] = {
        {"s.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 2, "MP3", "STEREO"},
        {"s.flac", {"-c:a", "flac"}, 2, "FLAC", "STEREO"},
        {"s.aac", {"-c:a", "aac", "-b:a", "128k"}, 2, "AAC", "STEREO"},
        {"s.m4a", {"-c:a", "aac", "-b:a", "128k"}, 2, "AAC", "STEREO"},
        {"s.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, 2, "VORBIS", "STEREO"},
        {"s.opus", {"-c:a", "libopus", "-b:a", "96k"}, 2, "OPUS", "STEREO"},
        {"s.wav", {"-c:a", "pcm_s16le"}, 2, "S16LE", "STEREO"},
        {"mulaw.wav", {"-ar", "8000", "-c:a", "pcm_mulaw"}, 1, "MULAW", "MONO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        test::makeSine(path, c.codec, 2, c.channels);
        const Decoded decoded = decodeAll(path);
        ASSERT_EQ(decoded.openCode, ReturnCode::OK.code);
        EXPECT_EQ(decoded.lastCode, ReturnCode::E_EOF.code);
        const auto reference = test::referenceDecode(path);
        EXPECT_EQ(decoded.pcm.size(), reference.size());
        EXPECT_LE(test::maxDifference(decoded.pcm, reference), 1);
        ASSERT_FALSE(decoded.info->streams.empty());
        const std::string text = decoded.info->streams[0]->toString();
        EXPECT_NE(text.find(std::string("    codec          : ") + c.codecName + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("    channels       : " + std::to_string(c.channels) + "\n"), std::string::npos);
        EXPECT_NE(text.find(std::string("    channel layout : ") + c.layout + "\n"), std::string::npos);
    }
}

} // namespace
