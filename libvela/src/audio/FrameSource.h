#pragma once

#include "VelaExport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vela {

class FrameSink;
class FrameSourceImpl;

/// Handle by which a component feeds one downstream frame sink, which it keeps
/// alive (shared). Attaching is not synchronised with writers: do it while no
/// data flows or from the thread that drives the source.
class VELA_API FrameSource {
public:
    virtual ~FrameSource();

    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    /// Attaches `sink`, releasing the previous one; an empty pointer detaches.
    void setFrameSink(const std::shared_ptr<FrameSink>& sink);
    void detachFrameSink();
    /// The component's object name.
    std::string getSourceName() const;
    /// Samples per channel passed on, for the stages that count them.
    std::int64_t getcurrentFrameCount() const;

protected:
    explicit FrameSource(FrameSourceImpl* impl = nullptr) noexcept : sourceImpl(impl) {}
    void setFrameSourceImpl(FrameSourceImpl* impl) noexcept { sourceImpl = impl; }

private:
    FrameSourceImpl* sourceImpl;
};

} // namespace vela
