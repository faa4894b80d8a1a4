#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vela {

class MetadataExporterImpl;

/// Pass-through stage that hands the metadata map of every frame that carries
/// one to a callback on its own worker thread, one call at a time and in write
/// order, so that the writer never runs application code. Frames go on
/// unchanged to the attached sink; the write returns that sink's result (OK
/// without one).
class VELA_API MetadataExporter : public ObjectBase, public FrameSink, public FrameSource {
public:
    using MetadataCallback = std::function<void(std::map<std::string, std::string>)>;

    MetadataExporter();
    /// Waits for a running callback; maps not delivered yet are dropped.
    /// Neither drains nor flushes.
    ~MetadataExporter() override;

    /// Replaces the callback; an empty one switches reporting off for frames
    /// written afterwards (maps already queued are then dropped). An exception
    /// of the callback drops only that map. Any thread.
    void setMetadataCallback(MetadataCallback callback);

private:
    std::unique_ptr<MetadataExporterImpl> impl;
};

} // namespace vela
