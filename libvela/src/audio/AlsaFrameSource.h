#pragma once

#include "FrameFormat.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"
#include "audio/FrameSource.h"

#include <memory>
#include <string>

namespace vela {

/// Captures PCM from an ALSA device, one frame per readFrame call, and writes
/// it into the attached sink on the caller's thread. Frames carry the read's
/// sample count and a pts that counts the samples read so far, this frame
/// included; the count survives close and open, and samples lost in an
/// overrun are not counted. No lock: one thread at a time opens, reads and
/// closes.
class VELA_API AlsaFrameSource : public ObjectBase, public FrameSource {
public:
    /// Sizes in frames; 0 leaves the device's default. A period size given is
    /// also the read size. Does not open the device. Throws
    /// UnsupportedException for formats other than S16I and S32I.
    AlsaFrameSource(std::string device, const FrameFormat& format, unsigned int bufferSize, unsigned int periodSize);
    ~AlsaFrameSource() override;

    /// OK, E_IO (the failing call is logged, the device closed again), or
    /// E_BADSTATE on an open source.
    ReturnCode open();
    /// Nothing on a closed source.
    void close();
    bool isOpen() const;
    /// Blocks until one frame is captured and delivers it. OK or the sink's
    /// result; E_BADSTATE while closed (`samplesRead` untouched); E_PIPE after
    /// an overrun (the device is recovered, the samples are lost); E_IO for
    /// other read errors and for an overrun that could not be recovered (the
    /// device is gone: close and open it again). `samplesRead`, when given,
    /// gets the samples read. A read error that repeats is logged only now
    /// and then.
    ReturnCode readFrame(int* samplesRead);
    /// Waits at most `timeoutMs` until readFrame would not wait: OK when a
    /// frame is there (or the device has an error for readFrame to report),
    /// E_TIMEOUT when none came in time or wakeUp() ended the wait,
    /// E_BADSTATE while closed. May run beside a thread's control calls.
    ReturnCode waitForFrame(unsigned int timeoutMs);
    /// Ends the waitForFrame in progress, or else the next one, at once; any
    /// thread.
    void wakeUp();
    /// Frames captured by the device and not read yet; 0 while closed.
    long getBufferLevel();

    class VELA_LOCAL Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace vela
