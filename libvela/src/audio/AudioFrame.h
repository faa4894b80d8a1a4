#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <map>
#include <string>

namespace vela {

/// One block of PCM samples (an owned AVFrame) and the text metadata that
/// travels with it. Copies reference the same reference-counted sample
/// buffers, so a copy is cheap and sees the same samples. A frame belongs to
/// one thread at a time.
class AudioFrame {
public:
    /// An empty frame; the producer sets format, layout, rate and nb_samples
    /// and obtains buffers. Throws std::bad_alloc.
    AudioFrame();
    /// Throws std::bad_alloc.
    AudioFrame(const AudioFrame& other);
    /// Drops this frame's references, then references the other's buffers.
    AudioFrame& operator=(const AudioFrame& other);
    ~AudioFrame();

    AVFrame* frame;
    std::map<std::string, std::string> metadata;
};

} // namespace vela
