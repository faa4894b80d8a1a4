#pragma once

#include "audio/AbstractSource.h"
#include "audio/FrameSink.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Poco {
class Logger;
}

namespace vela {

/// Implementation side of a FrameSource with one attached sink. Defined in
/// the header: stages written outside the library derive from it, and the
/// library exports no implementation class.
/// A stage deriving from this and a sink implementation inherits `name` and
/// `logger` twice; qualify them (or add using-declarations).
class FrameSourceImpl : public AbstractSource {
public:
    FrameSourceImpl(const std::string& name, Poco::Logger* logger) : AbstractSource(name), logger(logger) {}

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

    Poco::Logger* logger;
    /// Read without a lock: attach only while no data flows, or from the
    /// thread that drives the source.
    std::shared_ptr<FrameSink> sink;
    /// Samples per channel passed on, for the stages that count.
    std::atomic<std::int64_t> frameCount{0};
};

} // namespace vela
