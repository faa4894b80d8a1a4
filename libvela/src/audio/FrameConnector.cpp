/*
 * Passes on, drops or blocks written frames depending on a mode that can change while a writer
 * waits. The mode is written under the writer hold's mutex, in one step with releasing the waiting
 * writers, so a writer cannot see the old mode and then miss its release. Drain, flush and
 * destruction release the writers and fall back to FORWARDING.
 */
#include "audio/FrameConnector.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/WriterHold.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <atomic>

namespace vela {

namespace {

std::string modeName(FrameConnectorMode mode) {
    switch (mode) {
    case FrameConnectorMode::FORWARDING:
        return "FORWARDING";
    case FrameConnectorMode::RETURNING:
        return "RETURNING";
    case FrameConnectorMode::HOLD:
        return "HOLD";
    }
    return "??????";
}

} // namespace

class FrameConnector::Impl : public FrameSinkImpl, public FrameSourceImpl {
public:
    Impl(const std::string& name, Poco::Logger& logger)
        : FrameSinkImpl(name, &logger),
          FrameSourceImpl(name, &logger),
          log(logger) {}

    // Without this release a held writer would have nobody left to wake it.
    ~Impl() override { releaseWriters(); }

    ReturnCode writeFrame(AudioFrame& frame) override {
        std::unique_lock<std::mutex> lock(writers.mutex);
        if (mode == FrameConnectorMode::HOLD) {
            GuardPause pause(*this); // mode changes, drains and flushes get in
            writers.waitForRelease(lock);
            // The mutex is given up before the guard is taken back: setMode takes the guard first
            // and the mutex second, so waiting for the guard with the mutex held could deadlock.
            lock.unlock();
            if (!pause.resume()) {
                poco_information(log, Poco::format("cannot write frame. connector is '%s'", std::string("STOPPED")));
                return ReturnCode::E_BADSTATE;
            }
        } else {
            lock.unlock();
        }
        // A released writer forwards even when HOLD came back meanwhile.
        if (mode == FrameConnectorMode::RETURNING) {
            // The mode is read again after the wait, so a writer held by HOLD and released by
            // RETURNING drops its frame, uncounted.
            return ReturnCode::OK;
        }
        frameCount += frame.frame->nb_samples;
        if (!sink) {
            return ReturnCode::OK;
        }
        // Our guard stays BUSY meanwhile: a drain or flush waits for this write.
        return sink->writeFrame(frame);
    }

    void drain() override { releaseWriters(); }
    void flush() override { releaseWriters(); }

    void setMode(FrameConnectorMode value) {
        if (!enterGuardAhead()) {
            poco_information(
                log, Poco::format("cannot set mode=%s: connector is %s", modeName(value), std::string("STOPPED")));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(writers.mutex);
            if (value != FrameConnectorMode::HOLD) {
                writers.release();
            }
            mode = value;
        }
        leaveGuard(SinkState::IDLE, true);
    }

    /// Written under writers.mutex, read without it.
    std::atomic<FrameConnectorMode> mode{FrameConnectorMode::FORWARDING};

private:
    void releaseWriters() {
        std::lock_guard<std::mutex> lock(writers.mutex);
        writers.release();
        mode = FrameConnectorMode::FORWARDING;
    }

    Poco::Logger& log;
    WriterHold writers;
};

FrameConnector::FrameConnector()
    : ObjectBase("fconnector"),
      impl(std::make_unique<Impl>(getObjectName(), getLogger())) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
    impl->sourceSide = impl.get();
}

FrameConnector::~FrameConnector() = default;

FrameConnectorMode FrameConnector::getMode() const {
    return impl->mode;
}

void FrameConnector::setMode(FrameConnectorMode mode) {
    impl->setMode(mode);
}

void FrameConnector::setHold(bool hold) {
    // Ending the hold does not bring back an earlier mode: from RETURNING, setHold(true) and then
    // setHold(false) end in FORWARDING.
    impl->setMode(hold ? FrameConnectorMode::HOLD : FrameConnectorMode::FORWARDING);
}

} // namespace vela
