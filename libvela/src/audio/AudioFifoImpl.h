#pragma once

#include "FrameFormat.h"
#include "ReturnCode.h"
#include "audio/AudioFifo.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/PcmFifoRules.h"
#include "lib/ffmpeg/FfmpegHandles.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVAudioFifo;
struct AVFrame;

namespace Poco {
class Logger;
}

namespace vela {

/// Metadata of one written frame, waiting for its sample position.
struct MetadataStorage {
    std::map<std::string, std::string> metadata;
    /// Samples queued ahead of the frame's first sample; counted down as samples
    /// leave the store (read, discarded or cleared).
    std::int32_t position;
};

enum class DispatchState : std::int32_t {
    RUNNING = 0,  ///< frames are read and sent
    DRAINING = 1, ///< a drain waits for the store to empty
    HALTED = 2,   ///< nothing is read or sent
};

class AudioFifoImpl : public FrameSourceImpl, public FrameSinkImpl {
public:
    AudioFifoImpl(Poco::Logger& logger, const std::string& name, const FrameFormat& format, unsigned capacity);
    ~AudioFifoImpl() override;

    ReturnCode writeFrame(AudioFrame& frame) override;
    void drain() override;
    void flush() override;

    std::int64_t getCapacity(int unitsPerSecond) const;
    std::int64_t getDelay(int unitsPerSecond) const;
    void setTimebase(int num, int den);
    bool isFull() const;
    void setSilenceFeedMode(SilenceFeedMode mode);
    void clear();
    void startDispatcher();
    ReturnCode setDispatchFrameSize(int size);
    ReturnCode adjustDelay(int samples);
    ReturnCode setNonBlockingMode(bool enable, int threshold);

private:
    using Lock = std::unique_lock<std::mutex>;
    using Metadata = std::map<std::string, std::string>;

    /// Stores k samples of frame from offset (the write's step for one piece).
    ReturnCode storePiece(const AVFrame* frame, int offset, int k, const Metadata* metadata);
    /// Blocks until k samples fit, the FIFO stops or non-blocking mode is set.
    /// Gives the sink guard up while it waits. Caller holds mutex (in lock).
    ReturnCode waitForSpace(Lock& lock, int k);
    /// Caller holds mutex.
    int freeSpace() const;
    /// Counts metadata positions down by samples that left the store.
    /// Caller holds mutex.
    void consumePositions(int samples);
    /// Caller holds mutex.
    void wakeWriters();
    /// Caller holds mutex.
    void wakeReader();

    void dispatchLoop();
    /// Waits one frame's playing time after a failed write (see the dispatcher).
    void backOff(int samples);
    /// Fills frame with up to `samples` samples (or silence) and applies one
    /// unit of delay adjustment. Returns the samples it holds, 0 when there is
    /// nothing to send, or a negative error (-1: stopped while waiting for data).
    /// Caller holds mutex (in lock).
    int read(Lock& lock, AVFrame* frame, Metadata& metadata, int adjust, int samples);
    void fillSilence(AVFrame* frame, int samples) const;
    void repeatLastSample(AVFrame* frame, int samples) const;
    /// Counts positions down by samplesRead; due entries ride on this frame.
    /// Caller holds mutex.
    void attachMetadata(Metadata& metadata, int samplesRead);

    Poco::Logger& log;
    const FrameFormat format;
    const std::int32_t capacity;
    const std::int32_t segmentSize;
    const std::int32_t sampleRate;

    mutable std::mutex mutex;
    std::condition_variable spaceCond; ///< blocked writers; each waits on its own predicate
    std::condition_variable dataCond;  ///< the dispatcher: start, data, mode, drain, stop
    std::condition_variable drainCond; ///< a drain waiting for HALTED or stop

    // Protected by mutex.
    ffmpeg::AudioFifo store;
    DispatchState dispatchState = DispatchState::HALTED;
    bool stopRequested = false;
    bool readerWaiting = true;
    SilenceFeedMode silenceFeedMode = SilenceFeedMode::FEED_WHEN_EMPTY;
    int timeBaseNum = 1;
    int timeBaseDen = 90000;
    std::int32_t dispatchFrameSize;
    std::int32_t discardThreshold = 0;
    std::int32_t pendingAdjust = 0;
    std::vector<MetadataStorage> metadataList;
    /// Modified under mutex, read by isFull without it.
    std::atomic<int> blockedWriters{0};

    // Dispatcher thread only.
    pcmfifo::PtsClock ptsClock;

    std::thread dispatcher; ///< last: started when everything above is built
};

} // namespace vela
