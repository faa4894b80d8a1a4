/*
 * Passes each frame to a function on the writer's thread, unless a hold parks the writer first.
 * Lifting the hold, a drain or a flush wakes a parked writer; it then has to regain the sink's
 * busy guard before its frame is delivered.
 */
#include "audio/FrameSinkAdapter.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/WriterHold.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

namespace vela {

class FrameSinkAdapter::Impl : public FrameSinkImpl {
public:
    Impl(const std::string& name, Poco::Logger& logger, Handler handler)
        : FrameSinkImpl(name, &logger),
          handler(std::move(handler)) {}

    ~Impl() override { releaseWriters(); }

    ReturnCode writeFrame(AudioFrame& frame) override {
        std::unique_lock<std::mutex> lock(writers.mutex);
        if (hold) {
            GuardPause pause(*this); // drains, flushes and setHold get in meanwhile
            writers.waitForRelease(lock);
            // setHold takes the guard first and this mutex second, so regaining the guard with the
            // mutex still held could deadlock.
            lock.unlock();
            if (!pause.resume()) {
                poco_information(*logger,
                                 Poco::format("cannot write frame. connector is '%s'", std::string("STOPPED")));
                return ReturnCode::E_BADSTATE;
            }
        } else {
            lock.unlock();
        }
        return handler(frame);
    }

    void drain() override { releaseWriters(); }
    void flush() override { releaseWriters(); }

    void setHold(bool value) {
        if (!enterGuardAhead()) {
            poco_information(*logger,
                             Poco::format("cannot set hold=%b: connector is %s", value, std::string("STOPPED")));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(writers.mutex);
            // Setting a hold that is already set leaves parked writers waiting.
            if (!value) {
                writers.release();
            }
            hold = value;
        }
        leaveGuard(SinkState::IDLE, true);
    }

private:
    // Waking the writers and clearing the hold under one lock keeps a new writer from parking in
    // between, after the wake-up has already passed.
    void releaseWriters() {
        std::lock_guard<std::mutex> lock(writers.mutex);
        writers.release();
        hold = false;
    }

    WriterHold writers;
    bool hold = false; ///< Protected by writers.mutex.
    Handler handler;
};

FrameSinkAdapter::FrameSinkAdapter(Handler handler)
    : ObjectBase("fconnector"),
      impl(std::make_unique<Impl>(getObjectName(), getLogger(), std::move(handler))) {
    setFrameSinkImpl(impl.get());
}

FrameSinkAdapter::~FrameSinkAdapter() = default;

void FrameSinkAdapter::setHold(bool hold) {
    impl->setHold(hold);
}

} // namespace vela
