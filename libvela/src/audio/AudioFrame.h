#pragma once

#include "VelaExport.h"

#include <map>
#include <string>

struct AVFrame;

namespace vela {

/// One block of PCM samples (an owned AVFrame) and the text metadata that
/// travels with it. Copies reference the same reference-counted sample
/// buffers, so a copy is cheap and sees the same samples. A frame belongs to
/// one thread at a time.
class VELA_API AudioFrame {
public:
    /// An empty frame; the producer sets format, layout, rate and nb_samples
    /// and obtains buffers. Throws std::bad_alloc.
    AudioFrame();
    /// Throws std::bad_alloc.
    AudioFrame(const AudioFrame& other);
    /// Drops this frame's references, then references the other's buffers.
    AudioFrame& operator=(const AudioFrame& other);
    /// Takes the other's AVFrame and metadata without touching the samples;
    /// `other` is left empty: no AVFrame (null, as the end-of-stream frame) and
    /// no metadata, fit to be destroyed or assigned.
    AudioFrame(AudioFrame&& other) noexcept;
    /// Drops this frame's references, then takes the other's as the move
    /// constructor does.
    AudioFrame& operator=(AudioFrame&& other) noexcept;
    ~AudioFrame();

    AVFrame* frame;
    std::map<std::string, std::string> metadata;
};

} // namespace vela
