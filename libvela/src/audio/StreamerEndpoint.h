#pragma once

#include "CodecTable.h"
#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vela {

class StreamOutput;

/// The frame sink at which audio leaves as encoded streams: frames are
/// encoded once and the packets go to every recorded output, each directly or
/// behind its own delay line. The encoder chain is built once, by the first
/// of addOutput after setInFrameFormat or setInFrameFormat after addOutput;
/// codec settings, input format and mode are refused (ERROR line, E_BADSTATE)
/// once it exists.
///
/// In one-output mode the endpoint takes one output, encodes with the input's
/// channels, opens the output on enable, reopens it when its options change
/// while streaming, and closes it on disable(true) and on failure. In the
/// normal mode the caller opens and closes its outputs.
///
/// Writes without a chain give E_BADSTATE; frames written before the first
/// enable are dropped (OK). A failing write is answered OK: the endpoint stops
/// and tells the status callback, with the first output's error text.
///
/// One mutex guards the endpoint; writes hold it throughout, and the status
/// callback runs under it, so the callback must not call enable, disable or
/// setOutputOptions of the same endpoint.
class VELA_API StreamerEndpoint : public ObjectBase, public FrameSink {
public:
    /// Throws UnsupportedException for a sample rate outside the supported list.
    StreamerEndpoint(CodecId codec, int sampleRate, ChannelLayout layout, bool globalHeader);
    /// Neither disables, drains nor closes.
    ~StreamerEndpoint() override;

    /// Exceptions of the chain's construction pass out; no chain is stored then.
    ReturnCode setInFrameFormat(const FrameFormat& format);
    /// E_BADVAL for an output already recorded (normal mode), E_BADSTATE for a
    /// second output in one-output mode; a failure to set the output up is
    /// returned and the output is not recorded.
    ReturnCode addOutput(const std::shared_ptr<StreamOutput>& output, unsigned int delayMs);
    ReturnCode setEncoderOptions(const std::map<std::string, std::string>& options);
    ReturnCode setInputDelay(unsigned int delayMs);
    /// Streams only while the level is at or above `thresholdDb`, closing the
    /// outputs after `windowMs` below it and opening them on a rise.
    ReturnCode setTriggerOnLevel(double thresholdDb, int windowMs);
    ReturnCode enableOneOutputMode();
    /// One-output mode only; while streaming it reopens the output with them.
    ReturnCode setOutputOptions(const std::map<std::string, std::string>& protoOptions,
                                const std::map<std::string, std::string>& muxerOptions);
    /// Linear; kept for the chain when it does not exist yet.
    ReturnCode setGain(double gain);
    /// Told (streaming, text) when encoding starts and stops and why.
    void setStatusCallback(const std::function<void(bool, std::string)>& callback);

    ReturnCode enable();
    /// `close` closes the output in one-output mode only.
    void disable(bool close);
    /// True from the first frame written after enable.
    bool isStreaming() const;
    std::vector<std::shared_ptr<StreamOutput>> getOutputs() const;
    /// The encoder's frame size; 0 while there is no chain.
    int getFrameSize() const;

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
