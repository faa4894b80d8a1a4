/*
 * Turns FFmpeg result codes into text and drops a frame's buffer references when a scope ends.
 */
#include "lib/ffmpeg/FfmpegUtil.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace vela {

std::string avErrorText(int code) {
    if (code == 0) {
        return std::string();
    }
    char buffer[128] = {0};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

FrameUnref::~FrameUnref() {
    av_frame_unref(frame);
}

} // namespace vela
