/*
 * Lends each frame's samples to a user function, then counts the frame and passes it to the
 * attached sink. The function sits behind a shared pointer: a write copies the pointer under a
 * mutex and calls through its copy, so replacing the function does not wait for a call in
 * progress. After a failed result the frame is neither counted nor forwarded.
 */
#include "audio/FrameCallback.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <mutex>
#include <new>

namespace vela {

class FrameCallback::Impl : public FrameSinkImpl, public FrameSourceImpl {
public:
    Impl(const std::string& name, Poco::Logger& logger)
        : FrameSinkImpl(name, &logger),
          FrameSourceImpl(name, &logger),
          log(logger) {
        sourceSide = this;
    }

    void drain() override {}
    void flush() override {}

    ReturnCode writeFrame(AudioFrame& frame) override {
        if (frame.frame == nullptr) { // the end-of-stream signal goes on untouched
            return sink ? sink->writeFrame(frame) : ReturnCode::OK;
        }
        std::shared_ptr<const Function> current;
        {
            std::lock_guard<std::mutex> lock(functionMutex);
            // The lock covers just this copy. Held during the call, it would deadlock a function
            // that calls setCallbackFunction itself.
            current = function;
        }
        if (current) {
            // Other branches may share these samples: changes must stay here.
            if (av_frame_make_writable(frame.frame) < 0) {
                throw std::bad_alloc();
            }
            const ReturnCode result =
                (*current)(frame.frame->extended_data, static_cast<unsigned int>(frame.frame->nb_samples),
                           FrameFormat(frame.frame));
            if (!result.ok) {
                log.error(Poco::format("callback returned error: %s", result.text));
                return result;
            }
        }
        frameCount += frame.frame->nb_samples;
        return sink ? sink->writeFrame(frame) : ReturnCode::OK;
    }

    void setFunction(const Function& fn) {
        // An empty function becomes a null pointer, which writeFrame takes as no call. Being
        // declared before the lock, replacement is destroyed after it, so the old function's
        // destructor does not run with the mutex held.
        std::shared_ptr<const Function> replacement = fn ? std::make_shared<const Function>(fn) : nullptr;
        std::lock_guard<std::mutex> lock(functionMutex);
        function.swap(replacement);
        // The old function is released here or by the write still using it.
    }

private:
    Poco::Logger& log;
    std::mutex functionMutex;
    std::shared_ptr<const Function> function; ///< Protected by functionMutex.
};

FrameCallback::FrameCallback()
    : ObjectBase("frame-callback"),
      impl(std::make_unique<Impl>(getObjectName(), getLogger())) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

FrameCallback::~FrameCallback() = default;

void FrameCallback::setCallbackFunction(const Function& function) {
    impl->setFunction(function);
}

} // namespace vela
