#pragma once

#include "InputBlock.h"
#include "LoopTypes.h"

#include "FrameFormat.h"
#include "ReturnCode.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
}

namespace vela {
class AlsaSink;
class ScheduledExecutor;
class SilenceSource;
} // namespace vela

namespace vela::loop {

/// Plays the captured input on the sink, or silence, and holds the FIFO
/// between the two clocks at its target: every compIntervalMs a compensation
/// run feeds the distance from the target to the resampler and steps the
/// mode machine (settling, steady with a learned background correction,
/// recovery after an underrun). loopStep runs on the main thread without
/// end; the other calls come from any thread.
class AudioLoopCore {
public:
    AudioLoopCore(const std::shared_ptr<AlsaSink>& sink, const FrameFormat& outFormat, int compIntervalMs,
                  double volume, Clock clock = steadyMs);
    ~AudioLoopCore();
    AudioLoopCore(const AudioLoopCore&) = delete;
    AudioLoopCore& operator=(const AudioLoopCore&) = delete;

    /// One step of the main loop: applies a pending request, then moves one
    /// frame (blocking in the capture read or the sink's write).
    void loopStep();
    /// Loops `config` from the next step on (settling first, muted). Always OK.
    ReturnCode requestLoop(const InputConfig& config);
    /// Plays silence from the next step on. Always OK.
    ReturnCode requestSilence();
    /// Volume in percent (0..100, checked by the caller).
    void setVolume(int percent);
    LoopStats getStats();
    /// Starts the CSV report at `path` ("" = none); logs when it cannot.
    void openCsvReport(const std::string& path);

private:
    void applyRequest();
    void handleNothingCaptured(const ReturnCode& readResult);
    void compensate();
    void writeCsvRow(int comp);
    void resetIntervalStats();
    int compensationRun(); // Caller holds mutex.

    Poco::Logger& logger;
    const Clock clock;
    const FrameFormat outFormat;
    const int compIntervalMs;
    const std::shared_ptr<AlsaSink> sink;
    std::unique_ptr<SilenceSource> silence;

    std::mutex mutex;
    std::atomic<bool> requestPending{false};
    InputConfig config;                        // Protected by mutex.
    LoopMode requestedMode = LoopMode::SILENT; // Protected by mutex.
    LoopMode mode = LoopMode::SILENT;          // Protected by mutex.
    // Replaced and destroyed on the loop thread under the mutex; read there
    // without it, and by the others under it.
    std::unique_ptr<InputBlock> input;
    double volume;                           // Protected by mutex.
    bool csvEnabled = false;                 // Protected by mutex.
    std::ofstream csv;                       // Protected by mutex.
    std::int64_t startMs = 0;                // Protected by mutex.
    int runCount = 0;                        // Protected by mutex.
    double runSum = 0;                       // Protected by mutex.
    double avgComp = 0;                      // Protected by mutex. Frames per run.
    double lastComp = 0;                     // Protected by mutex.
    std::int64_t sinkSampleCountAtReset = 0; // Protected by mutex.
    int lastSinkXruns = 0;                   // Protected by mutex.
    int xrunsOut = 0;                        // Protected by mutex.
    std::int64_t firstXrunOutMs = 0;         // Protected by mutex.
    bool resetStats = false;                 // Protected by mutex.
    // Capture outage (loop thread only).
    bool outage = false;
    std::int64_t lastReopenMs = 0;

    std::unique_ptr<ScheduledExecutor> executor; // last: its task uses the rest
};

} // namespace vela::loop
