#pragma once

#include "audio/AbstractSource.h"
#include "audio/PacketSink.h"

#include <memory>

namespace Poco {
class Logger;
}

namespace vela {

/// Implementation side of a PacketSource with one attached sink. Defined in
/// the header: stages written outside the library derive from it, and the
/// library exports no implementation class.
class PacketSourceImpl : public AbstractSource {
public:
    PacketSourceImpl(const std::string& name, Poco::Logger* logger) : AbstractSource(name), logger(logger) {}

    /// Drain of the attached sink; nothing without one.
    void drainSink(bool propagate) override {
        if (sink) {
            sink->drain(propagate);
        }
    }
    /// Flush of the attached sink; nothing without one.
    void flushSink() override {
        if (sink) {
            sink->flush();
        }
    }

    /// Read without a lock, as for frame sources.
    std::shared_ptr<PacketSink> sink;
    Poco::Logger* logger;
};

} // namespace vela
