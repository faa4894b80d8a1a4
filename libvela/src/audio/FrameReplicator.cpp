#include "audio/FrameReplicator.h"

#include "Exception.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Logger.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vela {

class FrameReplicatorImpl : public FrameSourceImpl, public FrameSinkImpl {
public:
    struct SinkThreadHolder {
        explicit SinkThreadHolder(const std::shared_ptr<FrameSink>& s) : sink(s) {}
        std::shared_ptr<FrameSink> sink;
        std::thread thread;
        bool stop = false; ///< Protected by mutex.
        AudioFrame frame;  ///< The frame in flight; protected by mutex while idle.
        bool idle = true;  ///< Protected by mutex.
    };
    using HolderPtr = std::shared_ptr<SinkThreadHolder>;

    FrameReplicatorImpl(const std::string& name, Poco::Logger* log, bool multi)
        : FrameSourceImpl(name, log),
          FrameSinkImpl(name, log),
          logger(log),
          multiThread(multi) {
        // The sink side passes drain and flush on to the fan-out.
        sourceSide = this;
    }

    ~FrameReplicatorImpl() override {
        std::vector<HolderPtr> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all = sinks;
            all.insert(all.end(), retired.begin(), retired.end());
            for (auto& holder : all)
                holder->stop = true;
            workCond.notify_all();
        }
        for (auto& holder : all) {
            if (holder->thread.joinable())
                holder->thread.join();
        }
    }

    void drain() override {}
    void flush() override {}

    void drainSink(bool propagate) override {
        std::vector<HolderPtr> targets;
        {
            std::unique_lock<std::mutex> lock(mutex);
            allDoneCond.wait(lock, [this] { return pending == 0; });
            targets = sinks;
        }
        for (auto& holder : targets)
            holder->sink->drain(propagate);
    }

    // Does not wait for the frame in flight: flushing is what releases a sink
    // that blocks in its write.
    void flushSink() override {
        std::vector<HolderPtr> targets;
        {
            std::lock_guard<std::mutex> lock(mutex);
            targets = sinks;
        }
        for (auto& holder : targets)
            holder->sink->flush();
    }

    ReturnCode writeFrame(AudioFrame& frame) override { return multiThread ? writeMulti(frame) : writeSingle(frame); }

    void add(const std::shared_ptr<FrameSink>& sink) {
        if (!sink)
            throw InvalidArgumentsException("no sink to add");
        auto holder = std::make_shared<SinkThreadHolder>(sink);
        std::lock_guard<std::mutex> lock(mutex);
        if (multiThread) {
            SinkThreadHolder* raw = holder.get();
            holder->thread = std::thread([this, raw] { deliver(*raw); });
        }
        sinks.push_back(holder);
    }

    void detach(const std::shared_ptr<FrameSink>& sink) {
        std::vector<HolderPtr> removed;
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (auto it = sinks.begin(); it != sinks.end();) {
                if ((*it)->sink == sink) {
                    removed.push_back(*it);
                    it = sinks.erase(it);
                } else {
                    ++it;
                }
            }
            if (removed.empty())
                return;
            if (!multiThread) {
                // Nothing reaches a detached sink once this returns: wait for
                // a write in progress (not for later ones, which no longer see
                // it), unless it is this thread's own.
                if (singleWriter != std::this_thread::get_id()) {
                    const std::uint64_t started = singleStarted;
                    singleDone.wait(lock, [&] { return singleFinished >= started; });
                }
                return;
            }
            for (auto& holder : removed)
                holder->stop = true;
            // A holder whose own thread detaches it cannot be joined here; the
            // destructor joins it.
            auto self = std::find_if(removed.begin(), removed.end(), [](const HolderPtr& h) {
                return h->thread.get_id() == std::this_thread::get_id();
            });
            if (self != removed.end()) {
                retired.push_back(*self);
                removed.erase(self);
            }
            workCond.notify_all();
        }
        for (auto& holder : removed)
            holder->thread.join();
    }

    Poco::Logger* logger;

private:
    // The sinks are written outside the mutex, so that a sink may add or
    // detach sinks from its write and control calls do not wait behind a
    // slow sink. Only the writer touches a holder's frame in this mode.
    ReturnCode writeSingle(AudioFrame& frame) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            singleTargets.assign(sinks.begin(), sinks.end());
            singleWriter = std::this_thread::get_id();
            ++singleStarted;
        }
        for (auto& holder : singleTargets) {
            if (!reference(*holder, frame))
                continue;
            writeInto(*holder);
            av_frame_unref(holder->frame.frame);
        }
        // Keeps the capacity, not the sinks.
        singleTargets.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            singleWriter = std::thread::id();
            ++singleFinished;
        }
        singleDone.notify_all();
        return ReturnCode::OK;
    }

    ReturnCode writeMulti(AudioFrame& frame) {
        std::unique_lock<std::mutex> lock(mutex);
        while (pending != 0) {
            // Wait without the guard, so that a flush can pass this stage and
            // release a sink that blocks.
            GuardPause pause(*this, false);
            allDoneCond.wait(lock, [this] { return pending == 0; });
            if (!pause.resume(lock))
                return ReturnCode::E_BADSTATE; // drained or flushed meanwhile
        }
        int handedOver = 0;
        for (auto& holder : sinks) {
            if (reference(*holder, frame)) {
                holder->idle = false;
                ++handedOver;
            }
        }
        pending = handedOver;
        workCond.notify_all();
        return ReturnCode::OK;
    }

    // Caller holds mutex in multi-thread mode.
    bool reference(SinkThreadHolder& holder, AudioFrame& frame) {
        if (av_frame_ref(holder.frame.frame, frame.frame) < 0) {
            poco_error(*logger, "error replicating the frame");
            return false;
        }
        holder.frame.metadata = frame.metadata;
        return true;
    }

    void writeInto(SinkThreadHolder& holder) {
        bool ok = false;
        try {
            ok = holder.sink->writeFrame(holder.frame).code == ReturnCode::OK.code;
        } catch (...) {
            // A throwing sink is a failing sink; the others are still served,
            // and nothing leaves a delivery thread.
        }
        if (!ok) {
            poco_error(*logger, "error replicating the frame");
        }
    }

    void deliver(SinkThreadHolder& holder) {
        { poco_information_f1(*logger, "start frame replicator thread for sink '%s'", holder.sink->getSinkName()); }
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            workCond.wait(lock, [&] { return holder.stop || !holder.idle; });
            // A frame in flight is delivered even when stopping, so that
            // pending always comes back to 0.
            if (holder.idle)
                return;
            lock.unlock();
            writeInto(holder);
            av_frame_unref(holder.frame.frame);
            lock.lock();
            holder.idle = true;
            if (--pending == 0)
                allDoneCond.notify_all();
            workCond.notify_all();
        }
    }

    const bool multiThread;
    std::mutex mutex;
    std::condition_variable workCond;
    std::condition_variable allDoneCond;
    std::vector<HolderPtr> sinks;         ///< Protected by mutex; in order of addition.
    std::vector<HolderPtr> retired;       ///< Protected by mutex; detached by their own thread.
    std::vector<HolderPtr> singleTargets; ///< The writer's only (single-thread mode).
    std::thread::id singleWriter;         ///< Protected by mutex; a single-thread write in progress.
    std::uint64_t singleStarted = 0;      ///< Protected by mutex; single-thread writes begun.
    std::uint64_t singleFinished = 0;     ///< Protected by mutex; single-thread writes ended.
    std::condition_variable singleDone;
    int pending = 0; ///< Protected by mutex.
};

FrameReplicator::FrameReplicator(bool multiThread)
    : ObjectBase("FrameReplicator"),
      impl(std::make_unique<FrameReplicatorImpl>(getObjectName(), &getLogger(), multiThread)) {
    setFrameSourceImpl(impl.get());
    setFrameSinkImpl(impl.get());
}

FrameReplicator::~FrameReplicator() = default;

void FrameReplicator::addFrameSink(const std::shared_ptr<FrameSink>& sink) {
    impl->add(sink);
}

void FrameReplicator::detachFrameSink(const std::shared_ptr<FrameSink>& sink) {
    impl->detach(sink);
}

} // namespace vela
