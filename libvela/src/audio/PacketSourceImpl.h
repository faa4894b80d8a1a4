#pragma once

#include "audio/AbstractSource.h"

#include <memory>

namespace Poco {
class Logger;
}

namespace vela {

class PacketSink;

/// Implementation side of a PacketSource with one attached sink.
class PacketSourceImpl : public AbstractSource {
public:
    PacketSourceImpl(const std::string& name, Poco::Logger* logger);
    ~PacketSourceImpl() override;

    /// Drain of the attached sink; nothing without one.
    void drainSink(bool propagate) override;
    /// Flush of the attached sink; nothing without one.
    void flushSink() override;

    /// Read without a lock, as for frame sources.
    std::shared_ptr<PacketSink> sink;
    Poco::Logger* logger;
};

} // namespace vela
