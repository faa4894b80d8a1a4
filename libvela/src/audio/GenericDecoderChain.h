#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioFifo.h"
#include "audio/AudioResampler.h"
#include "audio/ChainControl.h"
#include "audio/ChannelDescriptor.h"
#include "audio/FaderEvent.h"
#include "audio/LevelMeter.h"
#include "audio/PacketSink.h"

#include <functional>
#include <memory>
#include <string>

namespace vela {

class FrameSink;
class StreamInfo;
class GenericDecoderChainImpl;

/// Turns the packets of one stream into frames of a chosen format and hands
/// them, buffered and under gain control, to one attached frame sink:
///   [packet FIFO] -> decoder -> resampler -> [PCM FIFO] -> connector
///   -> [level meter] -> gain -> attached sink.
/// Nothing leaves the chain before startOutput(). Packets come from one
/// thread at a time; control calls may come from any thread. A drained or
/// flushed chain refuses packets with E_EOF: a chain serves one stream.
class VELA_API GenericDecoderChain : public ObjectBase, public PacketSink, public ChainControl {
public:
    struct Config {
        std::shared_ptr<const StreamInfo> streamInfo;
        FrameFormat outputFormat;
        /// Capacities in ms; 0 leaves the FIFO out.
        int packetFifoMs = 0;
        int pcmFifoMs = 1000;
        FaderCallback faderCallback;
        ResampleAlgorithm resampleAlgorithm = ResampleAlgorithm::SMOOTH;
        bool enableLevelMeter = false;
        /// Read only with enableLevelMeter; at least 1.
        int levelMeterWindowMs = 0;
    };

    /// Throws InvalidArgumentsException for negative capacities or an empty
    /// streamInfo, UnsupportedException for a stream format FrameFormat cannot
    /// hold or a codec the decoder cannot open, and the stages' exceptions
    /// (InvalidArgumentsException "bad measurement/decay window").
    explicit GenericDecoderChain(const Config& config);
    /// Flushes (releasing writers blocked inside), then releases the stages.
    ~GenericDecoderChain() override;

    /// Packet FIFO delay plus PCM FIFO delay in 1/unit s (absent FIFOs: 0).
    long long getBufferLevel(int unit) const override;
    /// Packet FIFO size plus PCM FIFO capacity in 1/unit s.
    long long getBufferSize(int unit) const override;
    /// Lets held frames flow on to the attached sink; may be repeated.
    void startOutput();

    double getGain() const;
    double getGainMask() const;
    /// 0 idle, 1 pending, 2 running.
    int getFaderState() const;
    /// Always OK.
    ReturnCode mute(bool on);
    /// Fades to `gain`; always OK (a refused gain changes nothing).
    ReturnCode setGain(double gain, unsigned int durationMs, unsigned int delayMs);
    /// E_BADVAL outside 0..2.
    ReturnCode setGainMask(double mask) override;
    /// Stretches by `ratio` continuously; the resampler's result.
    ReturnCode setAvgCompRate(bool enable, double ratio) override;
    /// Adds (or with a negative amount removes) `amount` 1/unitsPerSecond s of
    /// audio once, counted in samples of the stream's rate, which the
    /// resampler takes in; OK without a call when that is no whole sample.
    ReturnCode addCompensation(long long amount, int unitsPerSecond) override;
    /// E_BADSTATE without a PCM FIFO.
    ReturnCode setDispatchMode(SilenceFeedMode mode) override;
    /// Non-blocking PCM FIFO holding at most `ms`; E_BADSTATE without a PCM
    /// FIFO, E_BADVAL above its capacity.
    ReturnCode setTargetDelayMode(bool enable, int ms) override;
    /// A snapshot of the decoder's counters.
    DecoderCounters getDecoderCounters() const override;
    /// Attaches (replaces) the sink below the gain stage.
    void attachSink(const std::shared_ptr<FrameSink>& sink);
    /// Throws NotFoundException "level meter not being used" without a meter,
    /// and the meter's own for a channel it does not have.
    MeterLevels getMeterLevels(ChannelId channel) const;
    /// One line per stage, made at construction.
    std::string toString() const;

    /// The packet sink's flush.
    void flushChain() override;

private:
    std::unique_ptr<GenericDecoderChainImpl> impl;
};

} // namespace vela
