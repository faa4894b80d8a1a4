#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/OutputInfo.h"
#include "audio/PacketSink.h"

#include <map>
#include <memory>
#include <string>

namespace vela {

class StreamOutputImpl;

/// Writes packets to anything libavformat can mux to: a network URL or a local
/// file. Streams are added through getOutputInfo() before the first open; the
/// output may then be opened and closed repeatedly (a reconnect). Packets get
/// strictly increasing timestamps in the stream's time base.
///
/// writePacket (through the PacketSink handle) returns OK, E_BADSTATE while
/// closed (also for a write a close cut short), or E_IO when the write
/// failed; any failed write closes the output,
/// and an unreachable network answers OK (logged "Reconnecting") so that the
/// owner, seeing isOpen() false, opens it again.
///
/// Any thread may call open, close, writes, drain and the destructor; they
/// take turns. Each blocking step (the open with its header, a write, a
/// drain) ends after the timeout; a close or the destructor interrupts the
/// step in progress and writes the trailer within 1 s.
class VELA_API StreamOutput : public ObjectBase, public PacketSink {
public:
    /// `uri` is a URL (its scheme names the muxer unless `format` does) or a
    /// local path, plain or as file://; a local file with `format` "" gets the
    /// muxer its name suggests. Throws UnsupportedException "Error decoding
    /// output uri!" (also for control characters in the URI and for a host
    /// that is neither an address literal nor a plain name) or "Unable to
    /// allocate context for output format!".
    StreamOutput(const std::string& uri, const std::string& format);
    /// Closes as closeStream() does.
    ~StreamOutput() override;

    /// Opens the target's I/O with `protoOptions` (only muxers that write
    /// through a file handle use them) and writes the header with
    /// `muxerOptions`. E_BADSTATE when already open, E_EOF when the target
    /// cannot be opened, E_IO when the header is refused (FFmpeg's text in
    /// getLastErrorMsg() for both); the output then stays closed.
    ReturnCode openStream(const std::map<std::string, std::string>& protoOptions,
                          const std::map<std::string, std::string>& muxerOptions);
    /// Writes the trailer and closes the target's I/O; nothing when closed.
    /// An open or write in progress fails at once.
    void closeStream();
    /// Bounds each blocking step; network protocols also get it as their
    /// "rw_timeout" unless the protocol options name one. 10000 ms at first;
    /// applies from the next step. E_BADVAL for 0.
    ReturnCode setTimeout(unsigned int ms);
    unsigned int getTimeout() const;
    bool isOpen() const;
    std::shared_ptr<OutputInfo> getOutputInfo() const;
    /// The options of the last successful open.
    const std::map<std::string, std::string>& getProtoOptions() const;
    const std::map<std::string, std::string>& getMuxerOptions() const;
    /// FFmpeg's text of the last failed open, or "Stream closed" after a close.
    std::string getLastErrorMsg() const;

private:
    std::unique_ptr<StreamOutputImpl> impl;
};

} // namespace vela
