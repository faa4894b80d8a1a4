/*
 * Rejects a PCM format in two steps, first by its layout mask and then by its channel count,
 * logging before each throw.
 */
#include "audio/PcmLayoutCheck.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

namespace vela {

void checkPcmLayout(const FrameFormat& format, Poco::Logger& logger) {
    const std::uint64_t mask = format.avChannelLayout();
    if (mask != AV_CH_LAYOUT_MONO && mask != AV_CH_LAYOUT_STEREO) {
        logger.error(Poco::format("unsupported channel layout '%s'", compat::layoutName(mask)));
        throw InvalidArgumentsException("Unsupported channel layout");
    }
    // Only the two accepted masks get this far, so anything but mono means two channels. A stereo
    // mask with a channel count of 1 is refused.
    const int expected = mask == AV_CH_LAYOUT_MONO ? 1 : 2;
    if (format.numChannels() != expected) {
        logger.error("channel layout does not match number of channels");
        throw InvalidArgumentsException("Channel layout does not match number of channels");
    }
}

} // namespace vela
