/*
 * Plays frames on an ALSA device by choosing one of two device implementations at construction and
 * forwarding the level, underrun and sample queries to it. Frames reach that implementation
 * through the FrameSink base, which is given a plain pointer while impl keeps the ownership.
 */
#include "audio/AlsaSink.h"

#include "FrameFormat.h"
#include "audio/AlsaFastSinkImpl.h"
#include "audio/AlsaGenericSinkImpl.h"

namespace vela {

namespace {

std::unique_ptr<AlsaSinkImpl> makeImpl(const ObjectBase& owner, const std::string& device, const FrameFormat& format,
                                       unsigned int bufferSize, unsigned int periodSize) {
    if (format.sampleFormat() == SampleFormat::S16I) {
        return std::make_unique<AlsaFastSinkImpl>(owner.getObjectName(), &owner.getLogger(), device, format, bufferSize,
                                                  periodSize);
    }
    return std::make_unique<AlsaGenericSinkImpl>(owner.getObjectName(), &owner.getLogger(), device, format);
}

} // namespace

// ObjectBase has to come first in the initializer list, because makeImpl reads the object name and
// logger from it. An exception from either implementation leaves this constructor.
AlsaSink::AlsaSink(const std::string& device, const FrameFormat& format, unsigned int bufferSize,
                   unsigned int periodSize)
    : ObjectBase("alsa"),
      impl(makeImpl(*this, device, format, bufferSize, periodSize)) {
    setFrameSinkImpl(impl.get());
}

AlsaSink::~AlsaSink() = default;

int AlsaSink::getBufferLevel(int unit) {
    return impl->getBufferLevel(unit);
}

int AlsaSink::getNumXruns() const {
    return impl->getNumXruns();
}

std::int64_t AlsaSink::getSampleCount() const {
    return impl->getSampleCount();
}

} // namespace vela
