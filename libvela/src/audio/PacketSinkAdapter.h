#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/PacketSink.h"

#include <functional>
#include <memory>

namespace vela {

class AudioPacket;

/// Terminal packet sink that hands every packet to a function.
class VELA_API PacketSinkAdapter : public ObjectBase, public PacketSink {
public:
    using Handler = std::function<ReturnCode(AudioPacket&)>;

    /// The handler runs on the writer's thread, inside the sink's guard; its
    /// result is the write's result and its exceptions reach the writer. An
    /// empty handler throws std::bad_function_call to the writer.
    explicit PacketSinkAdapter(Handler handler);
    ~PacketSinkAdapter() override;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
