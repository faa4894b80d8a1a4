#include "CodecTable.h"

#include "LibraryLogger.h"

#include <Poco/Logger.h>

namespace vela {

namespace {

struct CodecRow {
    AVCodecID avCodecId;
    CodecId id;
    const char* name;
    int defaultBitRate; // bit/s, -1: none
};

// Constant-initialised, so it is ready before any static initialiser runs.
// Every lookup scans in this order.
constexpr CodecRow kCodecTable[] = {
    {AV_CODEC_ID_AAC, AAC, "AAC", 64000},
    {AV_CODEC_ID_MP3, MP3, "MP3", 128000},
    {AV_CODEC_ID_MP2, MP2, "MP2", 192000},
    {AV_CODEC_ID_FLAC, FLAC, "FLAC", -1},
    {AV_CODEC_ID_AC3, AC3, "AC3", -1},
    {AV_CODEC_ID_DTS, DTS, "DTS", -1},
    {AV_CODEC_ID_GSM, GSM, "GSM", -1},
    {AV_CODEC_ID_OPUS, OPUS, "OPUS", -1},
    {AV_CODEC_ID_PCM_S16LE, S16LE, "S16LE", -1},
    {AV_CODEC_ID_PCM_S16BE, S16BE, "S16BE", -1},
    {AV_CODEC_ID_ADPCM_G722, G722, "G722", 64000},
    {AV_CODEC_ID_PCM_ALAW, ALAW, "ALAW", 64000},
    {AV_CODEC_ID_PCM_MULAW, MULAW, "MULAW", 64000},
    {AV_CODEC_ID_VORBIS, VORBIS, "VORBIS", -1},
    {AV_CODEC_ID_NONE, UNKNOWN, "UNKNOWN", -1},
};

const CodecRow* findById(CodecId id) {
    for (const auto& row : kCodecTable) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

} // namespace

std::string getCodecName(CodecId id) {
    const CodecRow* row = findById(id);
    return row != nullptr ? row->name : "UNKNOWN";
}

CodecId getIdFromCodecName(const std::string& name) {
    for (const auto& row : kCodecTable) {
        if (name == row.name)
            return row.id;
    }
    poco_error_f1(libraryLogger(), "Unable to lookup codec id for name=%s", name);
    return UNKNOWN;
}

AVCodecID getAvCodecId(CodecId id) {
    const CodecRow* row = findById(id);
    if (row != nullptr)
        return row->avCodecId;
    poco_error_f1(libraryLogger(), "Unable to lookup libavcodec ID for CodecId=%d", static_cast<int>(id));
    return AV_CODEC_ID_NONE;
}

int getDefaultBitRate(CodecId id) {
    const CodecRow* row = findById(id);
    if (row != nullptr)
        return row->defaultBitRate;
    poco_error_f1(libraryLogger(), "Unable to lookup default bit rate for CodecId=%d", static_cast<int>(id));
    return -1;
}

CodecId codecIdFromAvcodec(AVCodecID avCodecId) {
    for (const auto& row : kCodecTable) {
        if (row.avCodecId == avCodecId)
            return row.id;
    }
    return UNKNOWN;
}

} // namespace vela
