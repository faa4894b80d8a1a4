/*
 * Turns FFmpeg error codes into readable text for messages and logs.
 */
#include "audio/CodecImpl.h"

extern "C" {
#include <libavutil/error.h>
}

namespace vela::codec {

std::string avErrorText(int error) {
    char text[128] = {0};
    av_strerror(error, text, sizeof text);
    return text;
}

} // namespace vela::codec
