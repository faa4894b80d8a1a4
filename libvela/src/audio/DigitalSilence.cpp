/*
 * Detects all-zero audio by comparing raw bytes plane by plane, so a float negative zero, whose
 * sign bit is set, does not count as silence.
 */
#include "audio/DigitalSilence.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>

namespace vela {

bool isZeroFilled(const std::uint8_t* data, std::size_t size) noexcept {
    // Comparing the span with itself shifted by one byte shows that each byte equals the next;
    // with the first one zero, all are. The size test comes first, so an empty span is not read.
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

bool isDigitalSilence(const AVFrame* frame, int channels) noexcept {
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    // Unsigned 8-bit silence is 0x80, not zero.
    if (av_get_packed_sample_fmt(sampleFormat) == AV_SAMPLE_FMT_U8) {
        return false;
    }
    const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
    const std::size_t planeBytes = static_cast<std::size_t>(frame->nb_samples) *
                                   static_cast<std::size_t>(av_get_bytes_per_sample(sampleFormat)) *
                                   static_cast<std::size_t>(planar ? 1 : channels);
    for (int plane = 0; plane < (planar ? channels : 1); ++plane) {
        if (!isZeroFilled(frame->extended_data[plane], planeBytes)) {
            return false;
        }
    }
    return true;
}

} // namespace vela
