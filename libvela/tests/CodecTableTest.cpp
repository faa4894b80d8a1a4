// ctest-labels: portable
#include "CodecTable.h"
#include "LogCapture.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the codec lookups against values written out by hand. One row per codec is run through
// five lookups: id to name, name to id, id to FFmpeg id, id to default bit rate and FFmpeg id back
// to id. The remaining tests feed in names and ids that have no row and pin what comes back and
// whether an error is logged. Log records are read through a LogCapture, which has to exist before
// the lookup it watches.
struct Row {
    int avCodecId;
    vela::CodecId id;
    int idValue;
    const char* name;
    int defaultBitRate;
};

// The table's rows in order, with FFmpeg's numeric ids spelled out so a
// renumbered FFmpeg enum would show.
const Row kRows[] = {
    {86018, vela::CodecId::AAC, 2, "AAC", 64000},      {86017, vela::CodecId::MP3, 1, "MP3", 128000},
    {86016, vela::CodecId::MP2, 14, "MP2", 192000},    {86028, vela::CodecId::FLAC, 3, "FLAC", -1},
    {86019, vela::CodecId::AC3, 4, "AC3", -1},         {86020, vela::CodecId::DTS, 5, "DTS", -1},
    {86034, vela::CodecId::GSM, 6, "GSM", -1},         {86076, vela::CodecId::OPUS, 7, "OPUS", -1},
    {65536, vela::CodecId::S16LE, 8, "S16LE", -1},     {65537, vela::CodecId::S16BE, 9, "S16BE", -1},
    {69660, vela::CodecId::G722, 10, "G722", 64000},   {65543, vela::CodecId::ALAW, 11, "ALAW", 64000},
    {65542, vela::CodecId::MULAW, 12, "MULAW", 64000}, {86021, vela::CodecId::VORBIS, 13, "VORBIS", -1},
    {0, vela::CodecId::UNKNOWN, 0, "UNKNOWN", -1},
};

// The UNKNOWN row counts as an ordinary entry: its name, FFmpeg id 0 and bit rate -1 come back
// without an error record, whereas an id such as 99 gives the same bit rate with one.
TEST(CodecTableTest, EveryRowAnswersEveryLookupWithoutLogging) {
    vela::test::LogCapture capture;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // Pins the enumerator's own number, which does not follow the row order: AAC stands first
        // and is 2.
        EXPECT_EQ(static_cast<int>(row.id), row.idValue);
        EXPECT_EQ(vela::getCodecName(row.id), row.name);
        EXPECT_EQ(vela::getIdFromCodecName(row.name), row.id);
        EXPECT_EQ(static_cast<int>(vela::getAvCodecId(row.id)), row.avCodecId);
        EXPECT_EQ(vela::getDefaultBitRate(row.id), row.defaultBitRate);
        EXPECT_EQ(vela::codecIdFromAvcodec(static_cast<AVCodecID>(row.avCodecId)), row.id);
    }
    EXPECT_TRUE(capture.records().empty()) << capture.dump();
}

TEST(CodecTableTest, SuccessfulLookupsCreateNoLogger) {
    // Poco keeps its loggers in a process-wide registry, so one left by an earlier test in this
    // process would make the null check below fail.
    Poco::Logger::destroy("vela");
    for (const auto& row : kRows) {
        vela::getIdFromCodecName(row.name);
        vela::getAvCodecId(row.id);
        vela::getDefaultBitRate(row.id);
    }
    // These two miss the table, yet they belong to the silent lookups and must not create the
    // logger either.
    vela::getCodecName(static_cast<vela::CodecId>(99));
    vela::codecIdFromAvcodec(AV_CODEC_ID_WMAV2);
    EXPECT_EQ(Poco::Logger::has("vela"), nullptr);

    // Names match by exact case, so this lookup fails and its error creates the logger. It proves
    // that the null result above was not simply a wrong logger name.
    vela::getIdFromCodecName("mp3");
    EXPECT_NE(Poco::Logger::has("vela"), nullptr);
}

// A hit on "UNKNOWN" and a failed lookup return the same id, so the log record is what tells them
// apart. Case and trailing blanks count as differences.
TEST(CodecTableTest, UnknownNamesGiveUnknownAndLogOnTheLibraryLogger) {
    static const struct {
        const char* name;
        bool logged;
    } cases[] = {
        {"UNKNOWN", false}, {"mp3", true}, {"", true}, {"MP3 ", true}, {"Unknown", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "'");
        // A fresh capture for each name keeps the record count below to this one lookup.
        vela::test::LogCapture capture;
        EXPECT_EQ(vela::getIdFromCodecName(c.name), vela::CodecId::UNKNOWN);
        const auto records = capture.records();
        if (!c.logged) {
            EXPECT_TRUE(records.empty()) << capture.dump();
            continue;
        }
        // Has to stop the test on a mismatch, as records[0] is read next.
        ASSERT_EQ(records.size(), 1u) << capture.dump();
        EXPECT_EQ(records[0].logger, "vela");
        EXPECT_EQ(records[0].priority, Poco::Message::PRIO_ERROR);
        EXPECT_EQ(records[0].text, std::string("Unable to lookup codec id for name=") + c.name);
    }
}

// The name lookup falls back to "UNKNOWN" silently, while the FFmpeg id and bit rate lookups log
// an error each time.
TEST(CodecTableTest, IdsOutsideTheTable) {
    const auto outside = static_cast<vela::CodecId>(99);
    const auto negative = static_cast<vela::CodecId>(-1);
    vela::test::LogCapture capture;

    EXPECT_EQ(vela::getCodecName(outside), "UNKNOWN");
    EXPECT_TRUE(capture.records().empty()) << capture.dump();

    // These three calls give the three records checked below, in this order.
    EXPECT_EQ(vela::getAvCodecId(outside), AV_CODEC_ID_NONE);
    EXPECT_EQ(vela::getAvCodecId(negative), AV_CODEC_ID_NONE);
    EXPECT_EQ(vela::getDefaultBitRate(outside), -1);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u) << capture.dump();
    EXPECT_EQ(records[0].text, "Unable to lookup libavcodec ID for CodecId=99");
    EXPECT_EQ(records[1].text, "Unable to lookup libavcodec ID for CodecId=-1");
    // Asks just for the id in the bit rate message and leaves its wording open.
    EXPECT_NE(records[2].text.find("99"), std::string::npos);
    for (const auto& r : records) {
        EXPECT_EQ(r.logger, "vela");
        EXPECT_EQ(r.priority, Poco::Message::PRIO_ERROR);
    }
}

// NONE is 0, the number in the UNKNOWN row, so it gives the same answer as a codec without a row.
TEST(CodecTableTest, FfmpegCodecsOutsideTheTableAreUnknownSilently) {
    vela::test::LogCapture capture;
    EXPECT_EQ(vela::codecIdFromAvcodec(AV_CODEC_ID_WMAV2), vela::CodecId::UNKNOWN);
    EXPECT_EQ(vela::codecIdFromAvcodec(AV_CODEC_ID_NONE), vela::CodecId::UNKNOWN);
    EXPECT_EQ(vela::codecIdFromAvcodec(AV_CODEC_ID_PCM_S24LE), vela::CodecId::UNKNOWN);
    EXPECT_TRUE(capture.records().empty()) << capture.dump();
}

} // namespace
