#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "audio/AbstractSink.h"
#include "audio/AudioFrame.h"
#include "audio/AudioPacket.h"
#include "audio/FrameSink.h"
#include "audio/FrameSource.h"
#include "audio/PacketSink.h"
#include "audio/PacketSource.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vela::test {

/// Ordered journal of the calls several recording stages receive, e.g.
/// "A.write 0", "B.drain", "C.flush". Thread-safe.
class CallLog {
public:
    void add(const std::string& entry);
    std::vector<std::string> entries() const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<std::string> list; // Protected by mutex
};

/// A frame stage (sink and source) that records its write, drain and flush
/// calls as "<label>.write <pts>", "<label>.drain" and "<label>.flush", keeps a
/// copy of every frame and passes frames on to an attached sink. Hooks run
/// inside the guarded operation on the caller's thread (they may block or
/// throw); set them before data flows.
class RecordingFrameStage : public ObjectBase, public FrameSink, public FrameSource {
public:
    explicit RecordingFrameStage(const std::string& label, std::shared_ptr<CallLog> log = std::make_shared<CallLog>());
    ~RecordingFrameStage() override;

    void setWriteHook(std::function<void(AudioFrame&)> hook);
    void setDrainHook(std::function<void()> hook);
    void setFlushHook(std::function<void()> hook);
    /// What a write returns when no sink is attached (OK by default).
    void setWriteResult(const ReturnCode& result);

    const std::shared_ptr<CallLog>& callLog() const;
    /// Copies of the frames written, in order.
    std::vector<AudioFrame> frames() const;
    SinkState sinkState() const;
    /// The sink implementation, for tests that break the guard on purpose.
    AbstractSink& sinkImpl();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

/// The packet counterpart: "<label>.write <pts>", "<label>.drain", "<label>.flush".
class RecordingPacketStage : public ObjectBase, public PacketSink, public PacketSource {
public:
    explicit RecordingPacketStage(const std::string& label, std::shared_ptr<CallLog> log = std::make_shared<CallLog>());
    ~RecordingPacketStage() override;

    void setWriteHook(std::function<void(AudioPacket&)> hook);
    void setDrainHook(std::function<void()> hook);
    void setFlushHook(std::function<void()> hook);
    void setWriteResult(const ReturnCode& result);

    const std::shared_ptr<CallLog>& callLog() const;
    std::vector<AudioPacket> packets() const;
    SinkState sinkState() const;
    AbstractSink& sinkImpl();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela::test
