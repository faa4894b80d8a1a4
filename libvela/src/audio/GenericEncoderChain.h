#pragma once

#include "CodecTable.h"
#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/PacketSource.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vela {

class AudioEncoder;
class PacketSink;

/// Encodes PCM frames for one packet sink through a pipeline built once:
/// [level meter] -> [frame delay] -> switch -> gain -> [resampler] -> encoder.
/// The switch holds writers until the first startOutput(), then forwards, or
/// with the level trigger forwards only while the undelayed input is loud:
/// it opens on the first frame whose peak reaches the threshold and closes
/// once the peak stayed below it for the window. A drain runs down through
/// every stage, the encoder and the attached sink; destruction neither drains
/// nor flushes.
///
/// Frames are pushed through all stages on the writer's thread; writeFrame
/// returns the first failure down the pipeline unchanged.
class VELA_API GenericEncoderChain : public ObjectBase, public FrameSink, public PacketSource {
public:
    struct VELA_API Config {
        /// Format of the written frames.
        FrameFormat inputFormat;
        CodecId codecId = CodecId::UNKNOWN;
        /// Format asked of the encoder; a resampler bridges to what it takes.
        FrameFormat encoderFormat;
        bool globalHeader = false;
        std::map<std::string, std::string> encoderOptions;
        /// Delay in front of the switch; 0 builds no delay stage.
        std::uint32_t inputDelayMs = 0;
        bool enableLevelTrigger = false;
        double levelThresholdDb = 0.0;
        /// How long the peak must stay below the threshold to close the switch.
        std::int32_t levelWindowMs = 0;
    };

    /// Throws the stages' exceptions: the encoder's, the level meter's (a
    /// window below 1 ms, an unsupported sample format), the resampler's.
    explicit GenericEncoderChain(const Config& config);
    ~GenericEncoderChain() override;

    /// The sink every packet goes to, replacing an earlier one; the same as
    /// setPacketSink.
    void attachSink(const std::shared_ptr<PacketSink>& sink);
    /// Opens the switch, or with the level trigger arms it for the next rise.
    void startOutput();
    /// Closes the switch: frames pass meter and delay and are dropped there.
    void stopOutput();
    /// Sets the gain at once; E_BADVAL for a negative gain.
    ReturnCode setGain(double gain);
    std::shared_ptr<AudioEncoder> getEncoder() const;
    /// Told, under the chain's lock, of each rise (true) and fall (false)
    /// acted upon while started; it must not call startOutput or stopOutput.
    /// Set before frames flow.
    void setOnLevelStatusCallback(std::function<void(bool)> callback);
    /// The encoder's frame size in samples per channel.
    int getFrameSize() const;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
