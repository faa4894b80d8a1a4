#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <functional>
#include <memory>

namespace vela {

class AudioFrame;

/// Terminal frame sink that hands every frame to a function, and can hold
/// writers back until released.
class VELA_API FrameSinkAdapter : public ObjectBase, public FrameSink {
public:
    using Handler = std::function<ReturnCode(AudioFrame&)>;

    /// The handler runs on the writer's thread, inside the sink's guard; its
    /// exceptions reach the writer. An empty handler throws
    /// std::bad_function_call to the writer.
    explicit FrameSinkAdapter(Handler handler);
    ~FrameSinkAdapter() override;

    /// true holds writers, false releases every held writer. A drained or
    /// flushed adapter changes nothing and logs.
    void setHold(bool hold);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
