/*
 * Pins down how the FFmpeg wrappers report results and own their resources. Result codes must give
 * the same text through the free function and through the error type, with zero as the one listed
 * code that is no failure. The dictionary is checked through the raw pointer behind its address,
 * where null after a move shows that the entries went to the target. The reader is built over a
 * callback that supplies no data, so only its construction and release matter.
 */
#include "lib/ffmpeg/FfmpegHandles.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <string>
#include <utility>

namespace vela {
namespace {

std::string entry(ffmpeg::Dictionary& dictionary, const char* key) {
    // av_dict_get accepts a null dictionary and finds nothing in it, so an emptied dictionary may
    // be passed here too.
    const AVDictionaryEntry* found = av_dict_get(*dictionary.address(), key, nullptr, 0);
    return found != nullptr ? found->value : "(none)";
}

TEST(FfmpegErrorTest, TextAndFailureOfResultCodes) {
    const struct {
        int code;
        bool failed;
        std::string text;
    } cases[] = {
        {0, false, ""},
        {AVERROR_EOF, true, "End of file"},
        {AVERROR(EAGAIN), true, "Resource temporarily unavailable"},
        {AVERROR(ENOENT), true, "No such file or directory"},
        {AVERROR_INVALIDDATA, true, "Invalid data found when processing input"},
        {AVERROR_PROTOCOL_NOT_FOUND, true, "Protocol not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(avErrorText(c.code), c.text);
        const AvError error{c.code};
        EXPECT_EQ(error.failed(), c.failed);
        EXPECT_EQ(error.text(), c.text);
    }
}

TEST(FfmpegHandlesTest, DictionaryMovesItsEntriesAndStaysUsable) {
    ffmpeg::Dictionary first;
    first.set("volume", "1.0");
    // Setting a key again must replace its value, not add a second entry.
    first.set("volume", "0.5");

    ffmpeg::Dictionary second(std::move(first));
    EXPECT_EQ(*first.address(), nullptr);
    EXPECT_EQ(entry(second, "volume"), "0.5");

    // The moved-from one takes new entries; assigning it frees the old ones.
    first.set("http_proxy", "http://127.0.0.1:3128/");
    second = std::move(first);
    EXPECT_EQ(*first.address(), nullptr);
    EXPECT_EQ(entry(second, "volume"), "(none)");
    EXPECT_EQ(entry(second, "http_proxy"), "http://127.0.0.1:3128/");
}

int readNothing(void*, unsigned char*, int) {
    return AVERROR_EOF;
}

TEST(FfmpegHandlesTest, ReaderOwnsItsBuffer) {
    int opaque = 0;
    ffmpeg::IoContext reader = ffmpeg::makeReader(4096, &opaque, &readNothing);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->opaque, &opaque);
    EXPECT_EQ(reader->buffer_size, 4096);
    // A zero write flag marks the context as one for reading.
    EXPECT_EQ(reader->write_flag, 0);
    // Freed with its buffer at the end; the sanitizer build reports a leak otherwise.
}

} // namespace
} // namespace vela
