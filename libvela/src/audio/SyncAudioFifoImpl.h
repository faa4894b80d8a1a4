#pragma once

#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/PcmFifoRules.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

namespace vela {

class SyncAudioFifoImpl : public FrameSourceImpl, public FrameSinkImpl {
public:
    SyncAudioFifoImpl(Poco::Logger& logger, const std::string& name, const FrameFormat& format, int capacity,
                      int dispatchFrameSize);
    ~SyncAudioFifoImpl() override;

    ReturnCode writeFrame(AudioFrame& frame) override;
    /// Waits until fewer than one frame's samples are queued or the timer
    /// thread has ended, then ends the thread.
    void drain() override;
    void flush() override;

    std::int64_t getCapacity(int unitsPerSecond) const;
    std::int64_t getDelay(int unitsPerSecond) const;
    void setTimebase(int num, int den);
    void clear();

    /// The pacing interval, truncated to whole microseconds.
    static std::int64_t intervalFor(int dispatchFrameSize, int sampleRate);

private:
    using Lock = std::unique_lock<std::mutex>;

    void timerLoop();
    void runTimer(int timerFd);
    /// One tick: sends at most one frame. False when the thread should end.
    bool tick(AudioFrame& out);
    /// Caller holds mutex. Makes room for n samples, discarding the oldest.
    void discardFor(int n);

    Poco::Logger& log;
    const FrameFormat format;
    const std::int32_t capacity;
    const std::int32_t dispatchFrameSize;
    const std::int64_t intervalUs;

    mutable std::mutex mutex;
    std::condition_variable endedCond; ///< a drain waiting for the thread to end

    // Protected by mutex.
    ffmpeg::AudioFifo store;
    bool stopRequested = false;
    bool draining = false;
    bool threadEnded = false;
    int timeBaseNum = 1;
    int timeBaseDen = 90000;
    pcmfifo::PtsClock ptsClock;

    std::thread timerThread; ///< last: started when everything above is built
};

} // namespace vela
