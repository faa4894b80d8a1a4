#pragma once

#include "CodecTable.h"
#include "ObjectBase.h"
#include "VelaExport.h"
#include "audio/FrameSink.h"
#include "audio/PacketSource.h"
#include "audio/Rational.h"

#include <map>
#include <memory>
#include <string>

namespace vela {

class FrameFormat;
class AudioEncoderImpl;

/// Encodes PCM frames into packets for the attached packet sink. Frames are
/// re-blocked to the codec's frame size through a sample FIFO whose blocks are
/// stamped by the running count of samples read out of it (including the
/// block itself); a frame that already has the frame size and finds the FIFO
/// empty goes to the codec as it is, with its own pts. One encoder serves one
/// stream: a drain ends it.
///
/// writeFrame (through the FrameSink handle) returns OK, E_BADVAL for a frame
/// whose sample format, channel count or rate differ from the codec's (nothing
/// is stored) or a FIFO failure, E_IO for a codec failure, or the packet
/// sink's refusal (E_BADSTATE without a sink). A frame without samples is the
/// end of stream: it is passed to the codec at once, whatever the FIFO holds.
class VELA_API AudioEncoder : public ObjectBase, public FrameSink, public PacketSource {
public:
    /// Opens the codec for frames of `input`, or for the nearest format the
    /// codec takes. An option "global_quality" selects quality-scale encoding
    /// (the value in quantiser steps); the others go to libavcodec, which drops
    /// those it does not know. Throws UnsupportedException "Unable to find
    /// codec", "Unable to allocate audio encoder context" or "Could not open
    /// codec".
    AudioEncoder(CodecId codec, const FrameFormat& input, bool globalHeader,
                 const std::map<std::string, std::string>& options);
    ~AudioEncoder() override;

    /// 1/(the codec's sample rate): the unit of the packets' timestamps.
    Rational getTimebase() const;
    /// Samples per channel of one codec frame; 0 when frames pass as they come.
    int getFrameSize() const;
    /// Re-blocks to `samples` from now on. Not while frames are written.
    /// Throws InvalidArgumentsException "invalid frame size: <n>" below 1,
    /// InvalidStateException when the FIFO cannot grow.
    void forceFrameSize(int samples);

    /// The library's implementation (it holds the codec context).
    VELA_LOCAL AudioEncoderImpl* getImpl() const;

private:
    std::unique_ptr<AudioEncoderImpl> impl;
};

} // namespace vela
