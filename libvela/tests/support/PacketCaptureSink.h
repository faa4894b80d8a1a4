#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "audio/PacketSink.h"

#include <chrono>
#include <memory>
#include <vector>

namespace vela {
class AudioPacket;
}

namespace vela::test {

/// Terminal packet sink that keeps a copy of every packet it accepts.
/// It can be held back (writers wait inside the write with the guard given
/// up; a drain or flush releases them with E_BADSTATE), answer a chosen
/// result, or throw. Thread-safe.
class PacketCaptureSink : public ObjectBase, public PacketSink {
public:
    PacketCaptureSink();
    ~PacketCaptureSink() override;

    /// While held, writes wait until release.
    void hold(bool held);
    /// The result every write returns from now on (packets are kept only on OK).
    void setResult(const ReturnCode& result);
    /// Writes throw std::runtime_error "sink exploded" for the packets whose
    /// 0-based write number is listed.
    void throwOnWrites(const std::vector<int>& writeNumbers);

    std::vector<AudioPacket> packets() const;
    std::size_t count() const;
    /// Waits until `count` packets were kept; false on timeout.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Waits until a writer is inside a held write; false on timeout.
    bool waitForHeldWriter(std::chrono::milliseconds timeout) const;
    int drains() const;
    int flushes() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela::test
