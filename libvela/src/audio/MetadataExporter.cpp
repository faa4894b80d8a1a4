#include "audio/MetadataExporter.h"

#include "ScheduledExecutor.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <deque>
#include <mutex>

namespace vela {

class MetadataExporterImpl : public FrameSinkImpl, public FrameSourceImpl {
public:
    using Metadata = std::map<std::string, std::string>;

    MetadataExporterImpl(const std::string& name, Poco::Logger* log)
        : FrameSinkImpl(name, log),
          FrameSourceImpl(name, log),
          logger(log),
          executor(1, 1, name) {
        sourceSide = this;
    }

    ~MetadataExporterImpl() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            queue.clear();
        }
        executor.shutdown(true);
    }

    void drain() override {}
    void flush() override {}

    ReturnCode writeFrame(AudioFrame& frame) override {
        if (!frame.metadata.empty()) {
            bool startDrain = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (callback) {
                    queue.push_back(frame.metadata);
                    startDrain = !draining;
                    draining = true;
                }
            }
            // One drain task at a time: the executor picks ready tasks in no
            // particular order, the queue keeps the write order.
            if (startDrain)
                executor.enqueue([this] { deliverQueued(); }, "metadata-delivery");
        }
        frameCount += frame.frame->nb_samples;
        return sink ? sink->writeFrame(frame) : ReturnCode::OK;
    }

    void setCallback(MetadataExporter::MetadataCallback next) {
        std::lock_guard<std::mutex> lock(mutex);
        callback.swap(next);
        // The previous callback is destroyed after the lock is released.
    }

    Poco::Logger* logger;

private:
    // Runs on the worker thread.
    void deliverQueued() {
        while (true) {
            Metadata metadata;
            MetadataExporter::MetadataCallback current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || queue.empty()) {
                    draining = false;
                    return;
                }
                metadata = std::move(queue.front());
                queue.pop_front();
                current = callback;
            }
            if (!current)
                continue;
            try {
                current(std::move(metadata));
            } catch (...) {
                // The application's failure drops only this map.
            }
        }
    }

    std::mutex mutex;
    MetadataExporter::MetadataCallback callback; ///< Protected by mutex.
    std::deque<Metadata> queue;                  ///< Protected by mutex; maps not delivered yet.
    bool draining = false;                       ///< Protected by mutex; a drain task is queued or runs.
    bool stopping = false;                       ///< Protected by mutex.
    ScheduledExecutor executor;
};

MetadataExporter::MetadataExporter()
    : ObjectBase("metadataExporter"),
      impl(std::make_unique<MetadataExporterImpl>(getObjectName(), &getLogger())) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

MetadataExporter::~MetadataExporter() = default;

void MetadataExporter::setMetadataCallback(MetadataCallback callback) {
    impl->setCallback(std::move(callback));
}

} // namespace vela
