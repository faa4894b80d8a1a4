/*
 * Checks that a frame can be handed to the device as it is, before a sink implementation reads its
 * samples.
 */
#include "audio/AlsaSinkImpl.h"

#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Logger.h>

namespace vela {

bool AlsaSinkImpl::fitsFormat(const AudioFrame& frame, const FrameFormat& format) {
    const AVFrame* av = frame.frame;
    if (av == nullptr || av->data[0] == nullptr) {
        poco_error(*logger, "refusing a frame without samples");
        return false;
    }
    const int channels = compat::frameChannels(av);
    // Both values must match exactly, as nothing is converted here: a mono frame offered to a
    // stereo sink is refused, even in the right sample format.
    if (av->format != format.avSampleFormat() || channels != format.numChannels()) {
        poco_error_f4(*logger, "refusing a frame of sample format %d with %d channels (sink: %d, %d channels)",
                      av->format, channels, static_cast<int>(format.avSampleFormat()), format.numChannels());
        return false;
    }
    return true;
}

} // namespace vela
