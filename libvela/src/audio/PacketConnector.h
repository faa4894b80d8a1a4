#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/PacketSink.h"
#include "audio/PacketSource.h"

#include <memory>

namespace vela {

/// Pass-through packet stage that can hold its writers. A held writer keeps
/// the sink's guard, so release the hold before draining or flushing: those
/// spin until somebody calls setHold(false).
class VELA_API PacketConnector : public ObjectBase, public PacketSink, public PacketSource {
public:
    /// Hold released, no sink attached (writes then give E_BADSTATE).
    PacketConnector();
    /// Releases held writers.
    ~PacketConnector() override;

    /// true holds writers, false releases them; usable at any time.
    void setHold(bool hold);

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
