/*
 * Provides pipeline stages that record what reaches them, so tests can check the order and content
 * of calls. Each public stage owns one Impl and registers it as both its sink and its source side.
 * A write enters through writeFrame or writePacket and goes to the shared template, which logs it,
 * keeps a copy, runs the hook and then forwards the item to an attached sink. Stages given the
 * same CallLog write into one journal, which shows the order of calls across them.
 */
#include "RecordingStage.h"

#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/PacketSinkImpl.h"
#include "audio/PacketSourceImpl.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>

#include <type_traits>

namespace vela::test {

void CallLog::add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(entry);
}

// The copy is made under the lock, so the caller can walk through it while stages go on adding
// entries.
std::vector<std::string> CallLog::entries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
}

void CallLog::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
}

namespace {

// The null check lets an end-of-stream frame be logged like others, as "A.write -1" for a stage
// labelled A.
std::int64_t ptsOf(const AudioFrame& frame) {
    return frame.frame != nullptr ? frame.frame->pts : -1; // -1: the end-of-stream signal
}
std::int64_t ptsOf(const AudioPacket& packet) {
    return packet.packet.pts;
}
// These two overloads hide the different method names of the sinks, so that record() can be
// written once for both item types.
ReturnCode forward(FrameSink& sink, AudioFrame& frame) {
    return sink.writeFrame(frame);
}
ReturnCode forward(PacketSink& sink, AudioPacket& packet) {
    return sink.writePacket(packet);
}

// One recording stage for either item type: the sink part links to the source
// part, so drain and flush travel on to the attached sink.
template <class Item, class SinkBase, class SourceBase> class Recorder : public SinkBase, public SourceBase {
public:
    Recorder(const std::string& name, Poco::Logger* logger, std::string label, std::shared_ptr<CallLog> log)
        : SinkBase(name, logger),
          SourceBase(name, logger),
          label(std::move(label)),
          log(std::move(log)) {
        // `this->` is needed because the name comes from a base that depends on a template
        // parameter, where plain lookup does not search.
        this->sourceSide = this;
    }

    // The order matters: the entry and the copy come before the hook and the sink, so both exist
    // even when the hook blocks or throws. With A attached to B, "A.write 0" therefore comes
    // before "B.write 0".
    ReturnCode record(Item& item) {
        log->add(Poco::format("%s.write %?d", label, ptsOf(item)));
        {
            // The lock covers just the push. Held any longer, a hook that asks for the recorded
            // items would deadlock on this non-recursive mutex, and a blocked hook would stall
            // readers.
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(item);
        }
        if (writeHook) {
            // The hook gets the item itself by reference, and the same item is forwarded
            // afterwards.
            writeHook(item);
        }
        // The configured result counts just when no sink is attached; otherwise the sink's own
        // result replaces it.
        ReturnCode result = writeResult;
        if (SourceBase::sink) {
            result = forward(*SourceBase::sink, item);
        }
        // The branch is dropped at compile time for packets, which go uncounted here. A frame of
        // 1024 samples adds 1024 whatever the sink returned, but nothing is added when the hook or
        // the sink throws, or for the end-of-stream signal.
        if constexpr (std::is_same_v<Item, AudioFrame>) {
            if (item.frame != nullptr) {
                SourceBase::frameCount += item.frame->nb_samples;
            }
        }
        return result;
    }

    // Logs before the hook runs, so a hook that throws or blocks still leaves its entry. Nothing
    // is forwarded here by hand; the link made in the constructor serves that.
    void drain() override {
        log->add(label + ".drain");
        if (drainHook) {
            drainHook();
        }
    }

    void flush() override {
        log->add(label + ".flush");
        if (flushHook) {
            flushHook();
        }
    }

    std::vector<Item> recorded() const {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }

    const std::string label;
    // The pointer is const and cannot be reseated, so callLog() can return a reference to it
    // without a lock.
    const std::shared_ptr<CallLog> log;
    // The hooks and writeResult are not covered by the mutex, so changing them during a write
    // would be a data race.
    std::function<void(Item&)> writeHook;
    std::function<void()> drainHook;
    std::function<void()> flushHook;
    ReturnCode writeResult = ReturnCode::OK;

private:
    mutable std::mutex mutex;
    std::vector<Item> items; // Protected by mutex
};

} // namespace

// Connects the frame interface to the shared template: the inherited constructor does the setup
// and writeFrame leads to record().
class RecordingFrameStage::Impl : public Recorder<AudioFrame, FrameSinkImpl, FrameSourceImpl> {
public:
    using Recorder::Recorder;
    ReturnCode writeFrame(AudioFrame& frame) override { return record(frame); }
};

class RecordingPacketStage::Impl : public Recorder<AudioPacket, PacketSinkImpl, PacketSourceImpl> {
public:
    using Recorder::Recorder;
    ReturnCode writePacket(AudioPacket& packet) override { return record(packet); }
};

// ObjectBase is built before the members, so its name and logger are ready for Impl. Both setters
// get the same raw pointer, while ownership stays with `impl`.
RecordingFrameStage::RecordingFrameStage(const std::string& label, std::shared_ptr<CallLog> log)
    : ObjectBase("recorder"),
      impl(std::make_unique<Impl>(getObjectName(), &getLogger(), label, std::move(log))) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

// Defaulted here, where Impl is complete; unique_ptr could not delete the type that the header
// just declares.
RecordingFrameStage::~RecordingFrameStage() = default;

// An empty function removes the hook, since record() tests it before the call.
void RecordingFrameStage::setWriteHook(std::function<void(AudioFrame&)> hook) {
    impl->writeHook = std::move(hook);
}
void RecordingFrameStage::setDrainHook(std::function<void()> hook) {
    impl->drainHook = std::move(hook);
}
void RecordingFrameStage::setFlushHook(std::function<void()> hook) {
    impl->flushHook = std::move(hook);
}
void RecordingFrameStage::setWriteResult(const ReturnCode& result) {
    impl->writeResult = result;
}
const std::shared_ptr<CallLog>& RecordingFrameStage::callLog() const {
    return impl->log;
}
std::vector<AudioFrame> RecordingFrameStage::frames() const {
    return impl->recorded();
}
SinkState RecordingFrameStage::sinkState() const {
    return impl->getState();
}
AbstractSink& RecordingFrameStage::sinkImpl() {
    return *impl;
}

// Same wiring as the frame stage, with the one Impl acting as packet sink and packet source.
RecordingPacketStage::RecordingPacketStage(const std::string& label, std::shared_ptr<CallLog> log)
    : ObjectBase("recorder"),
      impl(std::make_unique<Impl>(getObjectName(), &getLogger(), label, std::move(log))) {
    setPacketSinkImpl(impl.get());
    setPacketSourceImpl(impl.get());
}

RecordingPacketStage::~RecordingPacketStage() = default;

void RecordingPacketStage::setWriteHook(std::function<void(AudioPacket&)> hook) {
    impl->writeHook = std::move(hook);
}
void RecordingPacketStage::setDrainHook(std::function<void()> hook) {
    impl->drainHook = std::move(hook);
}
void RecordingPacketStage::setFlushHook(std::function<void()> hook) {
    impl->flushHook = std::move(hook);
}
void RecordingPacketStage::setWriteResult(const ReturnCode& result) {
    impl->writeResult = result;
}
const std::shared_ptr<CallLog>& RecordingPacketStage::callLog() const {
    return impl->log;
}
// Returns a snapshot taken under the lock; later writes do not change it.
std::vector<AudioPacket> RecordingPacketStage::packets() const {
    return impl->recorded();
}
SinkState RecordingPacketStage::sinkState() const {
    return impl->getState();
}
AbstractSink& RecordingPacketStage::sinkImpl() {
    return *impl;
}

} // namespace vela::test
