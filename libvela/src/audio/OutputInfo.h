#pragma once

#include "CodecTable.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/StreamInfo.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vela {

class AudioEncoder;
class FrameFormat;

/// The streams of an output and its session description. Streams are added
/// while the output is closed, before it is first opened.
class VELA_API OutputInfo {
public:
    virtual ~OutputInfo();

    /// An encoder whose global-header setting follows the muxer, with a stream
    /// added for it. Throws the encoder's and addStream's exceptions.
    virtual std::shared_ptr<AudioEncoder> createEncoder(CodecId codec, const FrameFormat& input,
                                                        const std::map<std::string, std::string>& options) = 0;
    /// A stream that carries the described stream's packets as they are.
    /// E_BADSTATE without an output context, E_IO when the stream cannot be
    /// added or given the description's codec parameters.
    virtual ReturnCode addStream(const std::shared_ptr<const StreamInfo>& info) = 0;
    /// A stream fed by `encoder`, described in `streams`. Throws
    /// UnsupportedException when it cannot be added or described.
    virtual ReturnCode addStream(const std::shared_ptr<AudioEncoder>& encoder) = 0;
    /// The SDP text of the output; "" (logged) when it cannot be made.
    virtual std::string getSdp() = 0;

    /// Descriptions of the streams added from encoders, in order.
    std::vector<std::shared_ptr<const StreamInfo>> streams;
};

} // namespace vela
