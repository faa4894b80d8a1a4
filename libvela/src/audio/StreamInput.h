#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "CodecTable.h"
#include "VelaExport.h"

#include <map>
#include <memory>
#include <string>

namespace vela {

class PacketSink;
class SourceInfo;

/// Reads encoded audio from a URL, a local file or an SDP-described RTP
/// stream through libavformat. Every blocking call runs under a per-call
/// deadline (setTimeout) and can be aborted from another thread.
///
/// The packets delivered are those of the chosen stream: the container
/// stream of the first description in getSourceInfo()->streams whose codec
/// is not UNKNOWN (container stream 0 when there is none).
///
/// open, openSdp, readPacket and close are called by one thread at a time;
/// setTimeout, getTimeout, abortOngoingIO, withdrawAbort, cut and withdrawCut may come from any
/// thread.
class VELA_API StreamInput : public ObjectBase {
public:
    /// Nothing is opened; the timeout is 1000 ms.
    StreamInput();
    ~StreamInput() override;

    /// Opens `url`: a text starting with "/" is a local path handed to FFmpeg
    /// unchanged; file: URLs and scheme-less texts open their decoded path.
    /// `format` names an FFmpeg input format ("" detects one and probes the
    /// streams); `options` go to the demuxer and protocol; `codec` forces a
    /// decoder on every audio stream (UNKNOWN forces none).
    /// A host name (or the proxy's) is looked up first within the timeout,
    /// where a cut ends the wait. Returns OK, E_BADVAL for an unparsable
    /// URL, E_BADSTATE when already open, E_TIMEOUT when the deadline
    /// passed, E_IO for any other failure.
    ReturnCode open(const std::string& url, const std::string& format,
                    const std::map<std::string, std::string>& options, CodecId codec);
    /// Opens an RTP input described by SDP text; "" opens the text given
    /// last again. Returns OK, E_BADSTATE, E_TIMEOUT or E_IO.
    ReturnCode openSdp(const std::string& sdp);
    /// Reads until one packet of the chosen stream was written into `sink`.
    /// Returns OK; E_BADSTATE when not open or when the sink refused it;
    /// E_TIMEOUT, E_EOF, E_IO from the read; E_WOULDBLOCK (packet dropped).
    ReturnCode readPacket(const std::shared_ptr<PacketSink>& sink);

    /// Per-call I/O timeout in ms, applied from the next blocking call.
    void setTimeout(unsigned int ms);
    unsigned int getTimeout() const;
    /// Makes the blocking call in progress, or else the next one, fail.
    void abortOngoingIO();
    /// Withdraws an abort that no call has taken yet, for an owner that
    /// starts afresh after the work the abort was meant for has ended.
    void withdrawAbort();
    /// Cuts the input off: the blocking call in progress (the host's lookup
    /// included) and every later one fail, until withdrawCut(). For an owner
    /// that abandons an open, which may make many calls, and does not wait
    /// for it.
    void cut();
    void withdrawCut();

    /// Closes the input, if one is open. The description stays available.
    void close();
    bool isOpen() const;
    /// Description made by the last successful open; empty before the first.
    std::shared_ptr<SourceInfo> getSourceInfo() const;
    /// Why the last open or openSdp failed with E_IO: FFmpeg's error text and
    /// what FFmpeg reported beyond it (a refused certificate, a proxy's
    /// answer); "" after any other outcome.
    std::string getFailure() const;

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
