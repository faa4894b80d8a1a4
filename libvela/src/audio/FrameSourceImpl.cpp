/*
 * Carries drain and flush from a stage on to its attached sink, so both travel down the chain;
 * without a sink they end here.
 */
#include "audio/FrameSourceImpl.h"

#include "audio/FrameSink.h"

namespace vela {

FrameSourceImpl::FrameSourceImpl(const std::string& sourceName, Poco::Logger* sourceLogger)
    : AbstractSource(sourceName), logger(sourceLogger) {}

FrameSourceImpl::~FrameSourceImpl() = default;

void FrameSourceImpl::drainSink(bool propagate) {
    if (sink) {
        sink->drain(propagate);
    }
}

void FrameSourceImpl::flushSink() {
    if (sink) {
        sink->flush();
    }
}

} // namespace vela
