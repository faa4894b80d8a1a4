#pragma once

#include <string>

struct AVFrame;

namespace vela {

/// FFmpeg's text for an error code; "" for 0.
std::string avErrorText(int code);

/// Frees a frame's buffers when the scope ends, also by an exception (for
/// example one thrown by the sink a produced frame was written to).
struct FrameUnref {
    AVFrame* frame;
    ~FrameUnref();
};

} // namespace vela
