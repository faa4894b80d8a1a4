/*
 * Forwards the public calls to one implementation object, which is both the sink that writers push
 * into and the source that feeds the attached sink. The constructor ties both ends to it; argument
 * checks, locking and state rules are left to that object.
 */
#include "audio/AudioFifo.h"

#include "audio/AudioFifoImpl.h"
#include "audio/Rational.h"

namespace vela {

AudioFifo::AudioFifo(const FrameFormat& format, unsigned capacity)
    : ObjectBase("afifo"),
      impl(std::make_unique<AudioFifoImpl>(getLogger(), getObjectName(), format, capacity)) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
    impl->sourceSide = impl.get();
}

// Defined here because unique_ptr needs the complete AudioFifoImpl to delete it, and the header
// only declares that class.
AudioFifo::~AudioFifo() = default;

std::int64_t AudioFifo::getCapacity(int unitsPerSecond) const {
    return impl->getCapacity(unitsPerSecond);
}

std::int64_t AudioFifo::getDelay(int unitsPerSecond) const {
    return impl->getDelay(unitsPerSecond);
}

void AudioFifo::setTimebase(const Rational& timeBase) {
    impl->setTimebase(timeBase.numerator, timeBase.denominator);
}

bool AudioFifo::isFull() const {
    return impl->isFull();
}

void AudioFifo::setSilenceFeedMode(SilenceFeedMode mode) {
    impl->setSilenceFeedMode(mode);
}

void AudioFifo::clear() {
    impl->clear();
}

void AudioFifo::startDispatcher() {
    impl->startDispatcher();
}

ReturnCode AudioFifo::setDispatchFrameSize(int size) {
    return impl->setDispatchFrameSize(size);
}

ReturnCode AudioFifo::adjustDelay(int samples) {
    return impl->adjustDelay(samples);
}

ReturnCode AudioFifo::setNonBlockingMode(bool enable, int threshold) {
    return impl->setNonBlockingMode(enable, threshold);
}

} // namespace vela
