/*
 * Pushes PCM frames through a pipeline that is built back to front, from the encoder up to the
 * stage kept in entrySink, and encodes what gets past a FrameConnector used as a switch. Writes,
 * flushes and drains enter at entrySink and travel down on the caller's thread. Control takes
 * another path: startOutput(), stopOutput(), the start of a drain and the meter's level callback
 * change the connector's mode, and they do so under one mutex. The public class owns the Impl and
 * registers it as its frame sink, while the encoder's own implementation serves as its packet
 * source.
 */
#include "audio/GenericEncoderChain.h"

#include "audio/AudioEncoder.h"
#include "audio/AudioEncoderImpl.h"
#include "audio/AudioGain.h"
#include "audio/AudioResampler.h"
#include "audio/FrameConnector.h"
#include "audio/FrameDelay.h"
#include "audio/FrameSinkImpl.h"
#include "audio/LevelMeter.h"
#include "audio/PacketSink.h"
#include "audio/Rational.h"

#include <Poco/Logger.h>

#include <mutex>

namespace vela {

/// Lock order: an owner's own lock, then `mutex`.
class GenericEncoderChain::Impl : public FrameSinkImpl {
public:
    // Runs inside the owner's initializer list. The owner's ObjectBase part is already complete
    // there, so its name and logger can be read, but the rest of the owner is not ready yet.
    Impl(const ObjectBase& owner, const Config& config)
        : FrameSinkImpl(owner.getObjectName(), &owner.getLogger()),
          log(owner.getLogger()),
          config(config) {
        // Built first because the format of its codec context decides further down whether a
        // resampler is needed.
        encoder = std::make_shared<AudioEncoder>(config.codecId, config.encoderFormat, config.globalHeader,
                                                 config.encoderOptions);
        gain = std::make_shared<AudioGain>(config.inputFormat);
        static_cast<void>(gain->setGainMask(1.0));
        static_cast<void>(gain->setGain(1.0, 0, 0));
        connector = std::make_shared<FrameConnector>();
        connector->setMode(FrameConnectorMode::HOLD);
        connector->setFrameSink(gain);
        std::shared_ptr<FrameSink> entry = connector;
        if (config.inputDelayMs != 0) {
            delay = std::make_shared<FrameDelay>(config.inputDelayMs);
            // One tick is one sample per channel: at 48000 Hz a delay of 100 ms spans 4800 ticks.
            delay->setTimebase(Rational{1, config.inputFormat.sampleRate()});
            delay->setFrameSink(connector);
            entry = delay;
        }
        // Read back from the codec context instead of taken from config.encoderFormat, since the
        // encoder may work in another format than the one asked for.
        const FrameFormat encoderInput(encoder->getImpl()->getCodecContext());
        if (encoderInput == config.inputFormat) {
            gain->setFrameSink(encoder);
        } else {
            resampler = std::make_shared<AudioResampler>(encoderInput, ResampleAlgorithm::QUICK);
            resampler->setFrameSink(encoder);
            gain->setFrameSink(resampler);
        }
        // The meter goes in last and so sits ahead of the delay. With a delay of 200 ms the switch
        // opens while the 200 ms before the loud frame are still queued, and the onset gets
        // encoded too.
        if (config.enableLevelTrigger) {
            meter = std::make_shared<LevelMeter>(config.inputFormat, config.levelWindowMs);
            meter->enableLevelThreshold(config.levelThresholdDb,
                                        [this](bool above, double peak) { onLevelChange(above, peak); });
            meter->setFrameSink(entry);
            entry = meter;
        }
        entrySink = entry;
    }

    ReturnCode writeFrame(AudioFrame& frame) override { return entrySink->writeFrame(frame); }
    void drain() override {
        {
            // Never started: what the delay still holds would wait at the
            // switch for good; it is dropped there, as a stopped chain drops.
            std::lock_guard<std::mutex> lock(mutex);
            // A forwarding or returning switch keeps its mode, so a started chain still drains its
            // queued frames into the encoder. The lock ends before the drain, leaving the mutex
            // free for a level callback raised further down.
            if (connector->getMode() == FrameConnectorMode::HOLD) {
                connector->setMode(FrameConnectorMode::RETURNING);
            }
        }
        entrySink->drain(true);
    }
    void flush() override { entrySink->flush(); }

    void startOutput() {
        std::lock_guard<std::mutex> lock(mutex);
        outputStarted = true;
        // A triggered chain waits for the meter's next rise.
        connector->setMode(config.enableLevelTrigger ? FrameConnectorMode::RETURNING : FrameConnectorMode::FORWARDING);
    }

    void stopOutput() {
        std::lock_guard<std::mutex> lock(mutex);
        outputStarted = false;
        connector->setMode(FrameConnectorMode::RETURNING);
    }

    Poco::Logger& log;
    const Config config;
    std::shared_ptr<FrameSink> entrySink;
    std::shared_ptr<AudioEncoder> encoder;
    std::shared_ptr<AudioGain> gain;
    std::shared_ptr<FrameConnector> connector;
    std::shared_ptr<AudioResampler> resampler;
    std::shared_ptr<FrameDelay> delay;
    std::shared_ptr<LevelMeter> meter;
    std::function<void(bool)> levelStatusCallback;

private:
    // On the writer's thread, before the meter passes the frame on.
    void onLevelChange(bool above, double peak) {
        std::lock_guard<std::mutex> lock(mutex);
        // Level changes seen while stopped are discarded, not remembered. Without this check a
        // loud input would reopen the switch that stopOutput() has closed.
        if (!outputStarted) {
            return;
        }
        if (above) {
            poco_information_f1(log, "Enabling encoder chain! Peak level %fdB", peak);
            connector->setMode(FrameConnectorMode::FORWARDING);
        } else {
            poco_information_f1(log, "Disabling encoder chain! Peak level %fdB", peak);
            connector->setMode(FrameConnectorMode::RETURNING);
        }
        if (levelStatusCallback) {
            levelStatusCallback(above);
        }
    }

    // Guarded by the mutex and changed together with the connector's mode, so onLevelChange()
    // cannot act on a start or stop that is half done.
    bool outputStarted = false;
    std::mutex mutex;
};

GenericEncoderChain::GenericEncoderChain(const Config& config)
    : ObjectBase("encoder-chain"),
      impl(std::make_unique<Impl>(*this, config)) {
    setFrameSinkImpl(impl.get());
    // The encoder's source side: setPacketSink attaches as attachSink does.
    setPacketSourceImpl(impl->encoder->getImpl());
}

GenericEncoderChain::~GenericEncoderChain() = default;

void GenericEncoderChain::attachSink(const std::shared_ptr<PacketSink>& sink) {
    impl->encoder->setPacketSink(sink);
}

void GenericEncoderChain::startOutput() {
    impl->startOutput();
}

void GenericEncoderChain::stopOutput() {
    impl->stopOutput();
}

ReturnCode GenericEncoderChain::setGain(double gain) {
    return impl->gain->setGain(gain, 0, 0);
}

std::shared_ptr<AudioEncoder> GenericEncoderChain::getEncoder() const {
    return impl->encoder;
}

void GenericEncoderChain::setOnLevelStatusCallback(std::function<void(bool)> callback) {
    // Stored without the mutex under which onLevelChange() reads it, which is why it has to be set
    // before frames flow.
    impl->levelStatusCallback = std::move(callback);
}

int GenericEncoderChain::getFrameSize() const {
    return impl->encoder->getFrameSize();
}

} // namespace vela
