#pragma once

#include "VelaExport.h"

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace vela {

/// The library's audio codecs. Values are stable (persisted and exchanged as
/// numbers); they are not in the codec table's row order.
enum CodecId : std::int32_t {
    UNKNOWN = 0,
    MP3 = 1,
    AAC = 2,
    FLAC = 3,
    AC3 = 4,
    DTS = 5,
    GSM = 6,
    OPUS = 7,
    S16LE = 8,
    S16BE = 9,
    G722 = 10,
    ALAW = 11,
    MULAW = 12,
    VORBIS = 13,
    MP2 = 14,
};

// Lookups over the load-time codec table; any thread may call them. Failures
// are logged at ERROR on the logger "vela".

/// The codec's upper-case name; "UNKNOWN" for a value outside the table.
VELA_API std::string getCodecName(CodecId id);

/// The codec of an exact, case-sensitive name; UNKNOWN (logged, except for
/// the name "UNKNOWN" itself) when no row has it.
VELA_API CodecId getIdFromCodecName(const std::string& name);

/// The FFmpeg codec; AV_CODEC_ID_NONE (logged) for a value outside the table.
VELA_API AVCodecID getAvCodecId(CodecId id);

/// The encoder's bit rate in bit/s when the caller gives none, -1 when the
/// codec has none; -1 (logged) for a value outside the table.
VELA_API int getDefaultBitRate(CodecId id);

/// The codec of an FFmpeg codec id; UNKNOWN, silently, when no row has it.
VELA_API CodecId codecIdFromAvcodec(AVCodecID avCodecId);

} // namespace vela
