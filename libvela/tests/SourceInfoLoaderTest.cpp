// ctest-labels: portable
#include "LogCapture.h"
#include "MediaTools.h"
#include "TestDirectory.h"
#include "audio/SourceInfoLoader.h"
#include "audio/StreamInfoImpl.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavformat/avformat.h>
}

#include <functional>
#include <memory>

namespace {

using namespace vela;
using test::LogCapture;

// The loader as the stream input uses it: opened and probed.
std::shared_ptr<SourceInfo> load(const std::string& path) {
    // Null makes avformat_open_input allocate the context. On failure it leaves nothing to free,
    // so the early return needs no cleanup.
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return nullptr;
    }
    // Reads some packets to fill in parameters the header may lack. The result is not checked; a
    // poor probe shows up in what the tests expect of the streams.
    avformat_find_stream_info(context, nullptr);
    auto info = std::make_shared<SourceInfoLoader>(context);
    // The input is closed before the description is returned, so each test using this helper reads
    // data that must not point into the context.
    avformat_close_input(&context);
    return info;
}

// The defaults are the reference value of the equality test; index and time base are parameters
// because tests vary them alone.
StreamInfoImpl stereoMp3(int index = 1, Rational timeBase = Rational(1, 44100)) {
    return StreamInfoImpl(index, 128000, CodecId::MP3, SampleFormat::FLTP, ChannelLayout::STEREO, 2, 44100, timeBase);
}

TEST(StreamInfoTest, EqualityComparesEverythingButTheTimeBase) {
    const StreamInfoImpl base = stereoMp3();
    struct Case {
        const char* name;
        StreamInfoImpl other;
        bool equal;
    };
    // Each unequal case differs from the base in one compared field. The last one changes the time
    // base along with the rate, which does not blur the result, as the time base takes no part in
    // the comparison.
    const Case cases[] = {
        {"same", stereoMp3(), true},
        {"other time base", stereoMp3(1, Rational(1, 14112000)), true},
        {"other index", stereoMp3(0), false},
        {"other bit rate",
         {1, 64000, CodecId::MP3, SampleFormat::FLTP, ChannelLayout::STEREO, 2, 44100, {1, 44100}},
         false},
        {"other codec",
         {1, 128000, CodecId::AAC, SampleFormat::FLTP, ChannelLayout::STEREO, 2, 44100, {1, 44100}},
         false},
        {"other format",
         {1, 128000, CodecId::MP3, SampleFormat::S16P, ChannelLayout::STEREO, 2, 44100, {1, 44100}},
         false},
        {"other layout",
         {1, 128000, CodecId::MP3, SampleFormat::FLTP, ChannelLayout::MONO, 2, 44100, {1, 44100}},
         false},
        {"other channels",
         {1, 128000, CodecId::MP3, SampleFormat::FLTP, ChannelLayout::STEREO, 1, 44100, {1, 44100}},
         false},
        {"other rate",
         {1, 128000, CodecId::MP3, SampleFormat::FLTP, ChannelLayout::STEREO, 2, 48000, {1, 48000}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both operators and both operand orders are checked, so a field forgotten in one of them,
        // or a lopsided comparison, is caught.
        EXPECT_EQ(base == c.other, c.equal);
        EXPECT_EQ(base != c.other, !c.equal);
        EXPECT_EQ(c.other == base, c.equal);
    }
}

TEST(StreamInfoTest, ToStringPrintsEightLines) {
    struct Case {
        StreamInfoImpl info;
        const char* text;
    };
    // The second case uses enum values without a name, which must print a placeholder instead of
    // failing. Its bit rate of -1 prints as unsigned 32 bits, 2^32 - 1 = 4294967295, and the 0/0
    // time base is printed as it is, never divided.
    const Case cases[] = {
        {stereoMp3(1, Rational(1, 14112000)), "    index          : 1\n"
                                              "    channels       : 2\n"
                                              "    channel layout : STEREO\n"
                                              "    sample format  : FLTP\n"
                                              "    codec          : MP3\n"
                                              "    bitrate        : 128000 bps\n"
                                              "    sample rate    : 44100 Hz\n"
                                              "    time base      : 1/14112000 s\n"},
        {{0,
          -1,
          static_cast<CodecId>(99),
          static_cast<SampleFormat>(9),
          static_cast<ChannelLayout>(7),
          6,
          8000,
          {0, 0}},
         "    index          : 0\n"
         "    channels       : 6\n"
         "    channel layout : ????\n"
         "    sample format  : ????\n"
         "    codec          : UNKNOWN\n"
         "    bitrate        : 4294967295 bps\n"
         "    sample rate    : 8000 Hz\n"
         "    time base      : 0/0 s\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.info.toString(), c.text);
    }
}

TEST(SourceInfoLoaderTest, DescribesWhatItCanAndWarnsAboutTheRest) {
    test::TestDirectory dir;
    const std::string sine = "sine=frequency=1000:sample_rate=44100:duration=1"; // mono
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::vector<int> indices; // container indices described
        std::vector<std::string> warnings;
        CodecId codec;
        ChannelLayout layout;
        int channels;
        SampleFormat format;
    };
    // Where no index is listed, the codec, layout, channels and format are fillers: the loop below
    // goes on to the next case before reading them.
    const Case cases[] = {
        {"stereo.mp3",
         [&](const std::string& f) {
             test::makeSine(f, {"-c:a", "libmp3lame"}, 1);
         },
         {0},
         {},
         CodecId::MP3,
         ChannelLayout::STEREO,
         2,
         SampleFormat::FLTP},
        // PCM WAV reports no channel order: mask 0, one channel gives MONO.
        {"mono-mulaw.wav",
         [&](const std::string& f) {
             // The last argument asks for a single channel. The expected format is the decoded
             // one: mu-law bytes come out as interleaved 16-bit samples.
             test::makeSine(f, {"-ar", "8000", "-c:a", "pcm_mulaw"}, 1, 1);
         },
         {0},
         {},
         CodecId::MULAW,
         ChannelLayout::MONO,
         1,
         SampleFormat::S16I},
        {"stereo.wav",
         [&](const std::string& f) {
             test::makeSine(f, {"-c:a", "pcm_s16le"}, 1);
         },
         {0},
         {},
         CodecId::S16LE,
         ChannelLayout::STEREO,
         2,
         SampleFormat::S16I},
        {"cover-first.mkv",
         [&](const std::string& f) {
             // The maps put the picture first, so the audio has container index 1. The picture
             // stream has no channel layout, hence the warning about layout 0 for stream 0.
             test::ffmpeg({"-f", "lavfi", "-i", "color=s=64x64:d=1", "-f", "lavfi", "-i", sine, "-map", "0:v", "-map",
                           "1:a", "-c:v", "mjpeg", "-c:a", "libmp3lame", f});
         },
         {1},
         {"Stream [0]: unsupported layout: 0"},
         CodecId::MP3,
         ChannelLayout::MONO,
         1,
         SampleFormat::FLTP},
        {"surround.ac3",
         [&](const std::string& f) {
             // Six channels fit neither MONO nor STEREO, so the only stream is left out and the
             // list stays empty, with a warning to tell why.
             test::makeSine(f, {"-c:a", "ac3"}, 1, 6);
         },
         {},
         {"Stream [0]: unsupported layout"},
         CodecId::UNKNOWN,
         ChannelLayout::MONO,
         0,
         SampleFormat::NONE},
        {"u8.wav",
         [&](const std::string& f) {
             // Here the layout is fine and the sample format is what rules the stream out.
             test::makeSine(f, {"-c:a", "pcm_u8"}, 1);
         },
         {},
         {"Stream [0]: unsupported sample format"},
         CodecId::UNKNOWN,
         ChannelLayout::MONO,
         0,
         SampleFormat::NONE},
        // Codecs outside the table are described as UNKNOWN, not left out.
        {"wma.asf",
         [&](const std::string& f) {
             test::makeSine(f, {"-c:a", "wmav2"}, 1);
         },
         {0},
         {},
         CodecId::UNKNOWN,
         ChannelLayout::STEREO,
         2,
         SampleFormat::FLTP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.make(path);
        // Starts after the file has been made, so that only messages from loading it are counted.
        LogCapture logs;
        const auto info = load(path);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->url, path);
        // Must be an ASSERT: the code below indexes both lists and would read past the end if the
        // sizes differed.
        ASSERT_EQ(info->streams.size(), c.indices.size());
        const auto warnings = logs.texts("sourceinfoloader");
        ASSERT_EQ(warnings.size(), c.warnings.size()) << logs.dump();
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // A result of 0 from rfind with position 0 means "starts with", so a case may give
            // just the beginning of a warning and leave out the details after it.
            EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
            EXPECT_EQ(logs.count(warnings[i], Poco::Message::PRIO_WARNING), 1);
        }
        if (c.indices.empty()) {
            continue;
        }
        // The position in the list is not the container index: for cover-first.mkv the entry at
        // position 0 reports index 1.
        const auto& stream = info->streams[0];
        EXPECT_EQ(stream->getIndex(), c.indices[0]);
        EXPECT_EQ(stream->getCodecId(), c.codec);
        EXPECT_EQ(stream->getChannelLayout(), c.layout);
        EXPECT_EQ(stream->getNumChannels(), c.channels);
        EXPECT_EQ(stream->getSampleFormat(), c.format);
        ASSERT_NE(stream->getImpl(), nullptr);
        EXPECT_NE(stream->getImpl()->getCodecParameters(), nullptr);
    }
}

TEST(SourceInfoLoaderTest, NoStreamsGiveAnEmptyList) {
    // A context that was only allocated has no streams and a null url, which must come out as an
    // empty string and not be dereferenced.
    AVFormatContext* context = avformat_alloc_context();
    SourceInfoLoader info(context);
    EXPECT_TRUE(info.streams.empty());
    EXPECT_EQ(info.url, "");
    // The loader only reads the context and does not own it, so the test frees it. Nothing was
    // opened, so there is no input to close.
    avformat_free_context(context);
}

TEST(SourceInfoLoaderTest, DescriptionOutlivesTheInput) {
    test::TestDirectory dir;
    // FLAC is chosen because its parameters carry extradata, a separately allocated buffer that a
    // shallow copy would leave pointing into the closed input.
    test::makeSine(dir.file("s.flac"), {"-c:a", "flac"}, 1);
    const auto info = load(dir.file("s.flac"));
    ASSERT_EQ(info->streams.size(), 1u);
    // The container was already closed inside load, so this pointer has to lead to a copy. It is
    // borrowed from the stream and valid while info is held.
    const AVCodecParameters* parameters = info->streams[0]->getImpl()->getCodecParameters();
    EXPECT_EQ(parameters->codec_id, AV_CODEC_ID_FLAC);
    EXPECT_EQ(parameters->sample_rate, 44100);
    EXPECT_GT(parameters->extradata_size, 0);
}

} // namespace
