#pragma once

#include "VelaExport.h"

#include <memory>
#include <string>

namespace vela {

class PacketSink;
class PacketSourceImpl;

/// Handle by which a component feeds one downstream packet sink (shared).
/// Attaching is not synchronised with writers.
class VELA_API PacketSource {
public:
    virtual ~PacketSource();

    PacketSource(const PacketSource&) = delete;
    PacketSource& operator=(const PacketSource&) = delete;

    /// Attaches `sink`, releasing the previous one; an empty pointer is ignored
    /// and the attached sink stays.
    void setPacketSink(const std::shared_ptr<PacketSink>& sink);
    std::string getSourceName() const;

protected:
    explicit PacketSource(PacketSourceImpl* impl = nullptr) noexcept : sourceImpl(impl) {}
    void setPacketSourceImpl(PacketSourceImpl* impl) noexcept { sourceImpl = impl; }

private:
    PacketSourceImpl* sourceImpl;
};

} // namespace vela
