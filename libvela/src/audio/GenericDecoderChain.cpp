#include "audio/GenericDecoderChain.h"

#include "CodecTable.h"
#include "Exception.h"
#include "audio/AudioGain.h"
#include "audio/FrameConnector.h"
#include "audio/PacketFifo.h"
#include "audio/PacketSinkImpl.h"
#include "audio/StreamInfo.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include <climits>
#include <cstdlib>

namespace vela {

class GenericDecoderChainImpl : public PacketSinkImpl {
public:
    GenericDecoderChainImpl(const GenericDecoderChain& owner, const GenericDecoderChain::Config& config);
    ~GenericDecoderChainImpl() override;

    ReturnCode writePacket(AudioPacket& packet) override;
    void drain() override;
    void flush() override;

    int outputRate() const { return config.outputFormat.sampleRate(); }
    /// The rate the resampler takes in, and counts its corrections in.
    int inputRate() const { return config.streamInfo->getSampleRate(); }

    GenericDecoderChain::Config config;
    std::string description;
    std::shared_ptr<PacketFifo> packetFifo;
    std::shared_ptr<AudioDecoder> decoder;
    std::shared_ptr<AudioResampler> resampler;
    std::shared_ptr<AudioFifo> pcmFifo;
    std::shared_ptr<FrameConnector> connector;
    std::shared_ptr<AudioGain> gain;
    std::shared_ptr<LevelMeter> levelMeter;
    /// The packet FIFO when there is one, else the decoder.
    std::shared_ptr<PacketSink> entry;

private:
    void describe();
};

namespace {

// Checked before any stage exists, so a refused configuration starts nothing.
const GenericDecoderChain::Config& validated(const GenericDecoderChain::Config& config) {
    if (!config.streamInfo) {
        throw InvalidArgumentsException("decoder chain needs a stream description");
    }
    if (config.packetFifoMs < 0 || config.pcmFifoMs < 0) {
        throw InvalidArgumentsException(
            Poco::format("bad fifo sizes: packet=%dms pcm=%dms", config.packetFifoMs, config.pcmFifoMs));
    }
    FrameFormat streamFormat(config.streamInfo);
    (void)streamFormat;
    return config;
}

constexpr int kPcmDispatchFrameSize = 1024;

} // namespace

GenericDecoderChainImpl::GenericDecoderChainImpl(const GenericDecoderChain& owner,
                                                 const GenericDecoderChain::Config& chainConfig)
    : PacketSinkImpl(owner.getObjectName(), &owner.getLogger()),
      config(validated(chainConfig)) {
    const StreamInfo& stream = *config.streamInfo;
    if (config.packetFifoMs != 0) {
        packetFifo = std::make_shared<PacketFifo>(stream.getTimeBase(), static_cast<unsigned>(config.packetFifoMs));
    }
    decoder = std::make_shared<AudioDecoder>(config.streamInfo);
    resampler = std::make_shared<AudioResampler>(config.outputFormat, config.resampleAlgorithm);
    if (config.pcmFifoMs != 0) {
        // The rate is divided first, as everywhere the chain sizes its FIFO:
        // 44100 Hz counts 44 samples per millisecond.
        const unsigned capacity = static_cast<unsigned>(config.pcmFifoMs) * static_cast<unsigned>(outputRate() / 1000);
        pcmFifo = std::make_shared<AudioFifo>(config.outputFormat, capacity);
        pcmFifo->setTimebase(stream.getTimeBase());
        // Refused for a capacity of 1024 samples or less: the FIFO's default stays.
        static_cast<void>(pcmFifo->setDispatchFrameSize(kPcmDispatchFrameSize));
    }
    if (config.enableLevelMeter) {
        levelMeter = std::make_shared<LevelMeter>(config.outputFormat, config.levelMeterWindowMs);
    }
    gain = std::make_shared<AudioGain>(config.outputFormat);
    connector = std::make_shared<FrameConnector>();

    if (packetFifo) {
        packetFifo->setPacketSink(decoder);
        entry = packetFifo;
    } else {
        entry = decoder;
    }
    if (pcmFifo) {
        decoder->setFrameSink(resampler);
        resampler->setFrameSink(pcmFifo);
        pcmFifo->setFrameSink(connector);
    } else {
        decoder->setFrameSink(resampler);
        resampler->setFrameSink(connector);
    }
    if (levelMeter) {
        connector->setFrameSink(levelMeter);
        levelMeter->setFrameSink(gain);
    } else {
        connector->setFrameSink(gain);
    }
    gain->setFaderCallback(config.faderCallback);
    connector->setMode(FrameConnectorMode::HOLD);
    if (pcmFifo) {
        pcmFifo->setSilenceFeedMode(SilenceFeedMode::FEED_WHEN_EMPTY);
        pcmFifo->startDispatcher();
    }
    describe();
}

GenericDecoderChainImpl::~GenericDecoderChainImpl() = default;

void GenericDecoderChainImpl::describe() {
    const StreamInfo& stream = *config.streamInfo;
    description = "INPUT(packets) -->\n";
    if (packetFifo) {
        description += Poco::format("  Packet Fifo %s: duration=%?dms\n", packetFifo->getObjectName(),
                                    static_cast<std::int64_t>(packetFifo->getSize(1000)));
    }
    description +=
        Poco::format("  Decoder     %s: codec=%s\n", decoder->getObjectName(), getCodecName(stream.getCodecId()));
    description +=
        Poco::format("  Resampler   %s: %d > %d\n", resampler->getObjectName(), stream.getSampleRate(), outputRate());
    if (pcmFifo) {
        description += Poco::format("  PCM Fifo    %s: duration=%?dms\n", pcmFifo->getObjectName(),
                                    static_cast<std::int64_t>(pcmFifo->getCapacity(1000)));
    }
    description += Poco::format("  Connector   %s\n", connector->getObjectName());
    description += Poco::format("  Audio Gain  %s\n", gain->getObjectName());
    description += " --> OUTPUT(frames)\n";
}

ReturnCode GenericDecoderChainImpl::writePacket(AudioPacket& packet) {
    // The entry may block while the chain is full: give the chain's guard up
    // meanwhile, so that a flush from another thread can release the writer.
    GuardPause pause(*this);
    return entry->writePacket(packet);
}

void GenericDecoderChainImpl::drain() {
    entry->drain(true);
}

void GenericDecoderChainImpl::flush() {
    // The PCM FIFO first: its dispatcher may block below it (held connector,
    // device), and the packet FIFO's dispatcher may block writing into it.
    // Without one, the connector first: a writer held there keeps the guards
    // of the stages above it, which a flush from the top would wait for.
    if (pcmFifo) {
        pcmFifo->flush();
    } else {
        connector->flush();
    }
    entry->flush();
}

GenericDecoderChain::GenericDecoderChain(const Config& config)
    : ObjectBase("chain"),
      impl(std::make_unique<GenericDecoderChainImpl>(*this, config)) {
    setPacketSinkImpl(impl.get());
}

GenericDecoderChain::~GenericDecoderChain() {
    PacketSink::flush();
    // Stages go in reverse order of the flow's end: meter, gain, connector,
    // PCM FIFO, resampler, decoder, packet FIFO.
    impl->entry.reset();
    impl->levelMeter.reset();
    impl->gain.reset();
    impl->connector.reset();
    impl->pcmFifo.reset();
    impl->resampler.reset();
    impl->decoder.reset();
    impl->packetFifo.reset();
}

long long GenericDecoderChain::getBufferLevel(int unit) const {
    long long level = 0;
    if (impl->packetFifo) {
        level += impl->packetFifo->getDelay(unit);
    }
    if (impl->pcmFifo) {
        level += impl->pcmFifo->getDelay(unit);
    }
    return level;
}

long long GenericDecoderChain::getBufferSize(int unit) const {
    long long size = 0;
    if (impl->packetFifo) {
        size += impl->packetFifo->getSize(unit);
    }
    if (impl->pcmFifo) {
        size += impl->pcmFifo->getCapacity(unit);
    }
    return size;
}

void GenericDecoderChain::startOutput() {
    impl->connector->setMode(FrameConnectorMode::FORWARDING);
}

double GenericDecoderChain::getGain() const {
    return impl->gain->getGain();
}

double GenericDecoderChain::getGainMask() const {
    return impl->gain->getGainMask();
}

int GenericDecoderChain::getFaderState() const {
    return impl->gain->getFaderState();
}

ReturnCode GenericDecoderChain::mute(bool on) {
    impl->gain->mute(on);
    return ReturnCode::OK;
}

ReturnCode GenericDecoderChain::setGain(double gain, unsigned int durationMs, unsigned int delayMs) {
    static_cast<void>(impl->gain->setGain(gain, durationMs, delayMs)); // always OK: the stage's answer stays here
    return ReturnCode::OK;
}

ReturnCode GenericDecoderChain::setGainMask(double mask) {
    if (!(mask >= 0.0 && mask <= 2.0)) {
        return ReturnCode::E_BADVAL;
    }
    static_cast<void>(impl->gain->setGainMask(mask)); // in range: the stage takes it
    return ReturnCode::OK;
}

ReturnCode GenericDecoderChain::setAvgCompRate(bool enable, double ratio) {
    return impl->resampler->setBackgroundCompensation(enable, impl->outputRate() * (ratio - 1.0));
}

ReturnCode GenericDecoderChain::addCompensation(long long amount, int unitsPerSecond) {
    if (unitsPerSecond <= 0) {
        return ReturnCode::E_BADVAL;
    }
    // The resampler counts a correction in the samples it takes in: at the
    // output rate a resampled stream would get the wrong amount of time.
    const long long magnitude = av_rescale(impl->inputRate(), std::llabs(amount), unitsPerSecond);
    const long long samples = amount < 0 ? -magnitude : magnitude;
    if (samples == 0) {
        return ReturnCode::OK;
    }
    if (samples > INT_MAX || samples < INT_MIN) {
        return ReturnCode::E_BADVAL;
    }
    return impl->resampler->addCompensationFrames(static_cast<int>(samples));
}

ReturnCode GenericDecoderChain::setDispatchMode(SilenceFeedMode mode) {
    if (!impl->pcmFifo) {
        return ReturnCode::E_BADSTATE;
    }
    impl->pcmFifo->setSilenceFeedMode(mode);
    return ReturnCode::OK;
}

ReturnCode GenericDecoderChain::setTargetDelayMode(bool enable, int ms) {
    if (!impl->pcmFifo) {
        return ReturnCode::E_BADSTATE;
    }
    // In 64 bits: 32 would wrap above about 44.7 s at 48 kHz. The FIFO refuses
    // what exceeds its capacity.
    long long samples = static_cast<long long>(ms) * impl->outputRate() / 1000;
    if (samples > INT_MAX) {
        samples = INT_MAX;
    } else if (samples < INT_MIN) {
        samples = INT_MIN;
    }
    return impl->pcmFifo->setNonBlockingMode(enable, static_cast<int>(samples));
}

DecoderCounters GenericDecoderChain::getDecoderCounters() const {
    const DecoderCounters& live = impl->decoder->getCounters();
    return DecoderCounters{{live.framesDelivered.load()}, {live.samplesDelivered.load()}};
}

void GenericDecoderChain::attachSink(const std::shared_ptr<FrameSink>& sink) {
    impl->gain->setFrameSink(sink);
}

MeterLevels GenericDecoderChain::getMeterLevels(ChannelId channel) const {
    if (!impl->levelMeter) {
        throw NotFoundException("level meter not being used");
    }
    return impl->levelMeter->getLevels(channel);
}

std::string GenericDecoderChain::toString() const {
    return impl->description;
}

void GenericDecoderChain::flushChain() {
    PacketSink::flush();
}

} // namespace vela
