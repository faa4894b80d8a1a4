#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioFifo.h"
#include "audio/AudioResampler.h"
#include "audio/FaderEvent.h"
#include "audio/PacketSink.h"

#include <memory>
#include <string>

namespace vela {

class StreamInfo;
class GenericPlaybackChainImpl;

/// A decoder chain playing into an ALSA device of its own: packets in, sound
/// out once startOutput() was called. The controls are the decoder chain's
/// (see GenericDecoderChain).
class VELA_API GenericPlaybackChain : public ObjectBase, public PacketSink {
public:
    struct Config {
        std::string device;
        std::shared_ptr<const StreamInfo> streamInfo;
        /// Format of the decoded frames and of the device.
        FrameFormat outputFormat;
        /// Capacities in ms; 0 leaves the FIFO out.
        int packetFifoMs = 0;
        int pcmFifoMs = 1000;
        /// ALSA sizes in frames; 0 leaves the device's default.
        unsigned int bufferSize = 0;
        unsigned int periodSize = 0;
        FaderCallback faderCallback;
        ResampleAlgorithm resampleAlgorithm = ResampleAlgorithm::SMOOTH;
    };

    /// Throws what GenericDecoderChain and AlsaSink throw.
    explicit GenericPlaybackChain(const Config& config);
    /// Flushes the chain (queued audio is dropped) and closes the device.
    ~GenericPlaybackChain() override;

    ReturnCode mute(bool on);
    ReturnCode setGain(double gain, unsigned int durationMs, unsigned int delayMs);
    int getFaderState() const;
    long long getBufferLevel(int unit) const;
    long long getBufferSize(int unit) const;
    void startOutput();
    double getGain() const;
    double getGainMask() const;
    ReturnCode setGainMask(double mask);
    ReturnCode setAvgCompRate(bool enable, double ratio);
    ReturnCode addCompensation(long long amount, int unitsPerSecond);
    ReturnCode setDispatchMode(SilenceFeedMode mode);
    ReturnCode setTargetDelayMode(bool enable, int ms);
    DecoderCounters getDecoderCounters() const;

private:
    std::unique_ptr<GenericPlaybackChainImpl> impl;
};

} // namespace vela
