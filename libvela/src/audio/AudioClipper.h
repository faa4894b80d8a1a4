#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

class FrameFormat;

/// Hard limiter: clamps every sample to a symmetric level and passes the
/// frame on. A frame whose buffers are shared with other holders is copied
/// first, so they keep the original samples.
class VELA_API AudioClipper : public ObjectBase, public FrameSink, public FrameSource {
public:
    /// S16I, S16P, S32I or FLTP; throws UnsupportedException for any other.
    explicit AudioClipper(const FrameFormat& format);
    ~AudioClipper() override;

    /// Clip level in dB (0: full scale), from the next frame; any thread.
    void setClippLevel(double levelDb);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
