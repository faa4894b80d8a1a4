#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/PacketSource.h"

#include <memory>
#include <string>

namespace vela {

class SourceInfo;

/// Captures from an ALSA device through FFmpeg's "alsa" input as PCM packets
/// stamped with the wall clock, one per readPacket call, written into the
/// attached packet sink on the caller's thread. Every blocking call runs
/// under a deadline (setTimeout). Needs initializeAudioLib. No lock: one
/// thread at a time opens, reads and closes.
class VELA_API AlsaInput : public ObjectBase, public PacketSource {
public:
    /// Closed; the timeout is 1000 ms.
    AlsaInput();
    ~AlsaInput() override;

    /// OK; E_BADSTATE when already open; E_TIMEOUT when the deadline passed;
    /// E_IO when the device does not open or its stream cannot be probed.
    ReturnCode open(const std::string& device);
    /// OK; E_BADSTATE when closed or when the sink refused the packet (none
    /// attached included); E_WOULDBLOCK (packet dropped); E_TIMEOUT, E_EOF or
    /// E_IO from the read, the input staying open.
    ReturnCode readPacket();
    void close();
    bool isOpen() const;
    /// Per-call timeout in ms, from the next blocking call.
    void setTimeout(unsigned int ms);
    unsigned int getTimeout() const;
    /// Made by the last successful open; it survives close and failed opens.
    std::shared_ptr<SourceInfo> getSourceInfo() const;

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
