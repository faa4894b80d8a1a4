/*
 * Joins a decoder chain to an ALSA sink so that packets written at one end are played at the
 * other. The public class registers an internal PacketSinkImpl, whose write, drain and flush go
 * straight to the decoder chain; decoded frames then leave through the attached sink. The control
 * methods bypass that packet path and call the decoder chain directly. No state is kept here
 * beyond the two owned parts, so settings last as long as the chain object itself.
 */
#include "audio/GenericPlaybackChain.h"

#include "audio/AlsaSink.h"
#include "audio/GenericDecoderChain.h"
#include "audio/PacketSinkImpl.h"

namespace vela {

class GenericPlaybackChainImpl : public PacketSinkImpl {
public:
    GenericPlaybackChainImpl(const GenericPlaybackChain& owner, const GenericPlaybackChain::Config& config);
    ~GenericPlaybackChainImpl() override;

    ReturnCode writePacket(AudioPacket& packet) override;
    void drain() override;
    void flush() override;

    // Declared before alsaSink and therefore constructed first. If opening the sink throws, the
    // language destroys the finished decoder chain again.
    std::unique_ptr<GenericDecoderChain> decoderChain;
    std::shared_ptr<AlsaSink> alsaSink;
};

namespace {

// The device name and the ALSA sizes are left out because they concern the sink alone.
// outputFormat goes to both sides, so the decoder chain delivers frames in the format the device
// is opened with.
GenericDecoderChain::Config decoderConfig(const GenericPlaybackChain::Config& config) {
    GenericDecoderChain::Config decoder;
    decoder.streamInfo = config.streamInfo;
    decoder.outputFormat = config.outputFormat;
    decoder.packetFifoMs = config.packetFifoMs;
    decoder.pcmFifoMs = config.pcmFifoMs;
    decoder.faderCallback = config.faderCallback;
    decoder.resampleAlgorithm = config.resampleAlgorithm;
    return decoder;
}

} // namespace

GenericPlaybackChainImpl::GenericPlaybackChainImpl(const GenericPlaybackChain& owner,
                                                   const GenericPlaybackChain::Config& config)
    : PacketSinkImpl(owner.getObjectName(), &owner.getLogger()),
      decoderChain(std::make_unique<GenericDecoderChain>(decoderConfig(config))),
      alsaSink(std::make_shared<AlsaSink>(config.device, config.outputFormat, config.bufferSize, config.periodSize)) {
    decoderChain->attachSink(alsaSink);
}

// Gives up this object's reference to the sink first. A reference still held by the decoder chain
// goes when that chain is destroyed in the second step.
GenericPlaybackChainImpl::~GenericPlaybackChainImpl() {
    alsaSink.reset();
    decoderChain.reset();
}

// The pause object lives until the nested write has returned, so it covers the whole time a full
// FIFO may block. The decoder chain's result is returned unchanged.
ReturnCode GenericPlaybackChainImpl::writePacket(AudioPacket& packet) {
    // As in the decoder chain: a writer blocked below must not keep a flush out.
    GuardPause pause(*this);
    return decoderChain->writePacket(packet);
}

void GenericPlaybackChainImpl::drain() {
    decoderChain->drain(true);
}

void GenericPlaybackChainImpl::flush() {
    decoderChain->flush();
}

GenericPlaybackChain::GenericPlaybackChain(const Config& config)
    : ObjectBase("chain"),
      impl(std::make_unique<GenericPlaybackChainImpl>(*this, config)) {
    // Registers a plain pointer. impl is not replaced after construction, so the pointer stays
    // good while the chain is in use.
    setPacketSinkImpl(impl.get());
}

GenericPlaybackChain::~GenericPlaybackChain() = default;

ReturnCode GenericPlaybackChain::mute(bool on) {
    return impl->decoderChain->mute(on);
}

ReturnCode GenericPlaybackChain::setGain(double gain, unsigned int durationMs, unsigned int delayMs) {
    return impl->decoderChain->setGain(gain, durationMs, delayMs);
}

int GenericPlaybackChain::getFaderState() const {
    return impl->decoderChain->getFaderState();
}

// The unit is passed through untouched. GenericPlayerImpl asks its chain with 1000 and compares
// the answer with thresholds in ms.
long long GenericPlaybackChain::getBufferLevel(int unit) const {
    return impl->decoderChain->getBufferLevel(unit);
}

long long GenericPlaybackChain::getBufferSize(int unit) const {
    return impl->decoderChain->getBufferSize(unit);
}

void GenericPlaybackChain::startOutput() {
    impl->decoderChain->startOutput();
}

double GenericPlaybackChain::getGain() const {
    return impl->decoderChain->getGain();
}

double GenericPlaybackChain::getGainMask() const {
    return impl->decoderChain->getGainMask();
}

ReturnCode GenericPlaybackChain::setGainMask(double mask) {
    return impl->decoderChain->setGainMask(mask);
}

ReturnCode GenericPlaybackChain::setAvgCompRate(bool enable, double ratio) {
    return impl->decoderChain->setAvgCompRate(enable, ratio);
}

ReturnCode GenericPlaybackChain::addCompensation(long long amount, int unitsPerSecond) {
    return impl->decoderChain->addCompensation(amount, unitsPerSecond);
}

ReturnCode GenericPlaybackChain::setDispatchMode(SilenceFeedMode mode) {
    return impl->decoderChain->setDispatchMode(mode);
}

ReturnCode GenericPlaybackChain::setTargetDelayMode(bool enable, int ms) {
    return impl->decoderChain->setTargetDelayMode(enable, ms);
}

// Returned by value: a caller has to ask again to see newer figures.
DecoderCounters GenericPlaybackChain::getDecoderCounters() const {
    return impl->decoderChain->getDecoderCounters();
}

} // namespace vela
