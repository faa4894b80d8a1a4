/*
 * Forwards attachment and queries to the implementation object, which a derived class must supply
 * through the constructor or setFrameSourceImpl before calling any of them.
 */
#include "audio/FrameSource.h"

#include "audio/FrameSink.h"
#include "audio/FrameSourceImpl.h"

namespace vela {

FrameSource::~FrameSource() = default;

void FrameSource::setFrameSink(const std::shared_ptr<FrameSink>& sink) {
    sourceImpl->sink = sink;
}

void FrameSource::detachFrameSink() {
    sourceImpl->sink.reset();
}

std::string FrameSource::getSourceName() const {
    return sourceImpl->name;
}

std::int64_t FrameSource::getcurrentFrameCount() const {
    return sourceImpl->frameCount.load();
}

} // namespace vela
