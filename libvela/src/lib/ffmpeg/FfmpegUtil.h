#pragma once

#include <string>

struct AVFrame;

// Internal to the library: never installed with the public headers.
namespace vela {

/// FFmpeg's text for an error code; "" for 0.
std::string avErrorText(int code);

/// The result code of a failed FFmpeg call (negative), or 0 for none.
struct AvError {
    int code = 0;

    bool failed() const { return code < 0; }
    std::string text() const { return avErrorText(code); }
};

/// Frees a frame's buffers when the scope ends, also by an exception (for
/// example one thrown by the sink a produced frame was written to).
struct FrameUnref {
    AVFrame* frame;
    ~FrameUnref();
};

} // namespace vela
