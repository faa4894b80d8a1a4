#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <memory>

namespace vela {

class FrameReplicatorImpl;

/// A frame sink that passes every frame on to any number of frame sinks, each
/// getting a new reference to the same sample buffers and a copy of the
/// metadata. Single-thread mode writes the sinks in turn on the writer's
/// thread. Multi-thread mode gives every sink a delivery thread: a write hands
/// the frame over and returns at once, and the next write waits until every
/// sink has finished the previous frame. Writes always return OK; sink
/// failures are logged. drain(true) reaches every added sink in order (after
/// the frame in flight); flush() reaches them at once. A sink attached with
/// setFrameSink is never written.
class VELA_API FrameReplicator : public ObjectBase, public FrameSource, public FrameSink {
public:
    explicit FrameReplicator(bool multiThread);
    /// Ends and joins the delivery threads (each first delivers its frame in flight).
    ~FrameReplicator() override;

    /// Adds a sink (the same one twice gets every frame twice); in multi-thread
    /// mode it starts with the next write. Throws InvalidArgumentsException for
    /// an empty pointer.
    void addFrameSink(const std::shared_ptr<FrameSink>& sink);
    /// Removes every entry of `sink`; unknown sinks are ignored. Returns once
    /// the frame in flight was delivered, so that nothing reaches the sink
    /// afterwards; called from the delivering thread itself (a sink's own
    /// write), it does not wait and the current write still ends normally.
    void detachFrameSink(const std::shared_ptr<FrameSink>& sink);
    using FrameSource::detachFrameSink;

private:
    std::unique_ptr<FrameReplicatorImpl> impl;
};

} // namespace vela
