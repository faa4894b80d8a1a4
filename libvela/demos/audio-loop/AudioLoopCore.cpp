/*
 * Keeps a sink fed, either with captured audio that runs through an InputBlock or with silence.
 * Requests merely store the wanted mode and configuration; loopStep picks them up on its own
 * thread, builds or drops the input there and then moves one frame. In parallel a periodic
 * executor task runs compensate, which corrects the FIFO level and decides when settling or
 * recovery has ended. One mutex guards what the threads share, and it is not held while a captured
 * frame is read, since that can block.
 */
#include "AudioLoopCore.h"

#include "ScheduledExecutor.h"
#include "audio/AlsaSink.h"
#include "audio/SilenceSource.h"
#include "QuotedText.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cmath>

namespace vela::loop {

namespace {

constexpr unsigned kSilenceFrameSamples = 32;
// Bound on the mean of two settling corrections, in frames: 60 and 20 give 40 and pass, 60 and 40
// give 50 and fail.
constexpr int kSettlingPairLimit = 45;
constexpr int kSteadyRuns = 60;
constexpr int kRecoveryRuns = 5;
constexpr std::int64_t kReopenIntervalMs = 1000;

} // namespace

AudioLoopCore::AudioLoopCore(const std::shared_ptr<AlsaSink>& sink, const FrameFormat& outFormat, int compIntervalMs,
                             double volume, Clock clock)
    : logger(Poco::Logger::get("loop-core")),
      clock(std::move(clock)),
      outFormat(outFormat),
      compIntervalMs(compIntervalMs),
      sink(sink),
      silence(std::make_unique<SilenceSource>(outFormat, kSilenceFrameSamples)),
      volume(volume),
      executor(std::make_unique<ScheduledExecutor>(1, 1, "")) {
    // Without a positive interval no compensation is scheduled, so the divisions by compIntervalMs
    // in compensate do not meet a zero.
    if (compIntervalMs > 0) {
        executor->schedulePeriodic([this] { compensate(); }, compIntervalMs, compIntervalMs, "compensation");
    }
}

AudioLoopCore::~AudioLoopCore() {
    // Done before the mutex is taken, because a compensation run still under way needs that mutex
    // to finish.
    executor.reset(); // no compensation run from here on
    std::lock_guard<std::mutex> lock(mutex);
    csv.close();
    input.reset();
}

// Stores the request for the loop thread, so the result says nothing about whether the device
// opens. A second request made before the next step replaces the first.
ReturnCode AudioLoopCore::requestLoop(const InputConfig& newConfig) {
    std::lock_guard<std::mutex> lock(mutex);
    config = newConfig;
    requestedMode = LoopMode::SETTLING;
    runCount = 0;
    runSum = 0;
    requestPending = true;
    return ReturnCode::OK;
}

ReturnCode AudioLoopCore::requestSilence() {
    std::lock_guard<std::mutex> lock(mutex);
    requestedMode = LoopMode::SILENT;
    requestPending = true;
    return ReturnCode::OK;
}

void AudioLoopCore::setVolume(int percent) {
    std::lock_guard<std::mutex> lock(mutex);
    volume = percent * 0.01;
    poco_information(logger, Poco::format("setVolume (%d): %.2f", percent, volume));
    // In silence the new volume is just stored; compensate applies it once a later loop has
    // settled.
    if (mode != LoopMode::SILENT && input) {
        input->setGain(volume);
    }
}

LoopStats AudioLoopCore::getStats() {
    std::lock_guard<std::mutex> lock(mutex);
    LoopStats stats;
    stats.mode = mode;
    // With nothing looping, the caller gets the mode and the default values of the other fields.
    if (mode == LoopMode::SILENT || !input) {
        return stats;
    }
    input->copyStats(stats);
    stats.samplesOut = sink->getSampleCount() - sinkSampleCountAtReset;
    stats.xrunsOut = xrunsOut;
    stats.firstXrunOutMs = firstXrunOutMs;
    return stats;
}

void AudioLoopCore::openCsvReport(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    csv.open(path, std::ios::out | std::ios::trunc);
    if (!csv.is_open()) {
        poco_error(logger, "CSV report not open!");
        return;
    }
    poco_information(logger, "opened CSV report.");
    csv << "TIME(ms),FIFO_LEVEL(frames),LEVEL_MIN,LEVEL_MAX,XRUNS_IN,XRUNS_OUT,RESAMPLER_DELAY,SAMPLES_IN,"
           "SAMPLES_OUT,COMP,FIRST_XRUN,T_LV_MIN,T_LV_MAX\n";
    csv.flush();
    csvEnabled = true;
}

void AudioLoopCore::applyRequest() {
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared under the mutex that the request calls hold too, so a request that comes in
    // afterwards sets it again and is served by the next step.
    requestPending = false;
    if (requestedMode == LoopMode::SILENT) {
        input.reset();
        mode = LoopMode::SILENT;
    } else if (requestedMode == LoopMode::SETTLING) {
        std::unique_ptr<InputBlock> next;
        try {
            next = std::make_unique<InputBlock>(config, outFormat, clock);
            // An exclusive device is still held by the chain it replaces.
            if (!next->openResult().ok && input && input->config().device == config.device) {
                // The old block has to be gone before the second attempt, as its destructor is
                // what closes the device.
                input.reset();
                next = std::make_unique<InputBlock>(config, outFormat, clock);
            }
        } catch (const std::exception& e) {
            poco_error(logger, Poco::format("cannot start loop: %s", vela::quotedText(e.what())));
            // The previous loop is given up as well, so a failed construction ends in silence and
            // not in the old input playing on.
            input.reset();
            mode = LoopMode::SILENT;
            return;
        }
        input = std::move(next);
        input->attachSink(sink);
        input->setGain(0);
        // A device that does not open is no reason to drop the block: it stays installed, and
        // handleNothingCaptured keeps trying to reopen it. Setting lastReopenMs below makes the
        // first retry wait a full interval.
        outage = !input->openResult().ok;
        lastReopenMs = clock();
        if (outage) {
            poco_error(logger,
                       Poco::format("capture device '%s' unavailable: %s", config.device, input->openResult().text));
        }
        mode = LoopMode::SETTLING;
        // The sink's counter runs on across loops, so its present value becomes the zero point for
        // samplesOut.
        sinkSampleCountAtReset = sink->getSampleCount();
        firstXrunOutMs = 0;
        xrunsOut = 0;
        startMs = clock();
        avgComp = 0;
    } else {
        poco_error(logger, Poco::format("unknown requested mode: %d", static_cast<int>(requestedMode)));
    }
    poco_information(logger, "request fulfilled");
}

// Starts a new measuring interval. Caller holds mutex; compensate asks for this through
// resetStats, and the loop thread carries it out before its next read.
void AudioLoopCore::resetIntervalStats() {
    input->resetStats();
    xrunsOut = 0;
    firstXrunOutMs = 0;
    sinkSampleCountAtReset = sink->getSampleCount();
    resetStats = false;
}

void AudioLoopCore::loopStep() {
    if (requestPending) {
        applyRequest();
    }
    // Only this thread replaces the input, so reading the pointer is safe.
    if (!input) {
        (void)silence->readFrame(sink);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (resetStats) {
            resetIntervalStats();
        }
    }
    // Read without the mutex, so a blocking capture does not hold up requests, statistics or
    // compensation.
    const ReturnCode result = input->readFrame();
    if (result == ReturnCode::E_BADSTATE) {
        handleNothingCaptured(result);
        return;
    }
    if (outage) {
        outage = false;
        poco_information(logger, Poco::format("capture device '%s' is back", input->config().device));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The sink reports a running total, so the difference from the last value seen is what counts:
    // going from 3 to 5 adds 2 to xrunsOut.
    const int x = sink->getNumXruns();
    if (x != lastSinkXruns) {
        if (xrunsOut == 0) {
            firstXrunOutMs = clock() - startMs;
        }
        // Gives the first recovery round something to compare with: the correction that was in
        // force before the underrun.
        lastComp = avgComp;
        poco_information(logger, "Underrun ");
        // While settling or already recovering, the mode and the run counters are left as they
        // are.
        if (mode == LoopMode::STEADY) {
            mode = LoopMode::RECOVERY;
            runSum = 0;
            runCount = 0;
        }
        xrunsOut += x - lastSinkXruns;
    }
    lastSinkXruns = x;
}

// Nothing was captured: mute and settle again. The sink gets 10 ms of
// silence, whose blocking write paces this step instead of a busy loop; a
// source silent for a second is reopened, at most once a second.
void AudioLoopCore::handleNothingCaptured(const ReturnCode& readResult) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        input->setGain(0);
        runCount = 0;
        runSum = 0;
        mode = LoopMode::SETTLING;
    }
    input->clearFifo();
    // At 48000 Hz this is 480 / 32 = 15 frames; at 44100 Hz it is 441 / 32 = 13, which is slightly
    // less than 10 ms.
    const int frames = outFormat.sampleRate() / 100 / static_cast<int>(kSilenceFrameSamples);
    for (int i = 0; i < frames; ++i) {
        (void)silence->readFrame(sink);
    }
    const std::int64_t now = clock();
    // Both waits must be over. With the last frame at 5000 and the last attempt at 5400, a step at
    // 6000 returns here and one at 6400 reopens.
    if (now - input->lastFrameMs() < kReopenIntervalMs || now - lastReopenMs < kReopenIntervalMs) {
        return;
    }
    lastReopenMs = now;
    // Reported once per outage, however often the reopening is repeated; loopStep clears the flag
    // when frames arrive again.
    if (!outage) {
        outage = true;
        poco_error(logger,
                   Poco::format("capture device '%s' unavailable: %s", input->config().device, readResult.text));
    }
    (void)input->reopen();
}

int AudioLoopCore::compensationRun() {
    const int comp = input->computeCompensation();
    input->addCompensationFrames(comp);
    ++runCount;
    runSum += comp;
    return comp;
}

// Runs on the executor and holds the mutex throughout, so loopStep cannot swap the input or change
// the mode in the middle of a run.
void AudioLoopCore::compensate() {
    std::lock_guard<std::mutex> lock(mutex);
    int comp = 0;
    if (mode != LoopMode::SILENT && input) {
        comp = compensationRun();
    }
    switch (mode) {
    case LoopMode::SETTLING:
        // Settling is judged in pairs of runs. If the mean is small enough the input is unmuted,
        // otherwise a fresh pair starts; either way the learned correction goes back to zero.
        if (runCount == 2) {
            if (std::fabs(runSum * 0.5) < kSettlingPairLimit) {
                poco_information(logger, Poco::format("setVolume : %.2f", volume));
                input->setGain(volume);
                mode = LoopMode::STEADY;
            }
            runSum = 0;
            avgComp = 0;
            runCount = 0;
        }
        break;
    case LoopMode::STEADY:
        if (runCount > kSteadyRuns - 1) {
            // What the runs still had to correct is the error left in the learned rate, so it is
            // added to avgComp and does not replace it. A sum of 30 over 60 runs gives 0.5; on top
            // of 1.0 that makes 1.5 frames per run, or 3 samples per second at a 500 ms interval.
            const double periodAvg = runSum / kSteadyRuns;
            poco_information(logger, Poco::format("compensation in period: AVERAGE(%.1f) %+.1f", avgComp, periodAvg));
            avgComp += periodAvg;
            // avgComp is frames per run; the resampler wants samples per second.
            input->setBackgroundCompensation(avgComp * 1000.0 / compIntervalMs);
            runCount = 0;
            runSum = 0;
        }
        break;
    case LoopMode::RECOVERY:
        if (runCount > kRecoveryRuns - 1) {
            const double recAvg = runSum / kRecoveryRuns;
            const double newComp = avgComp + recAvg;
            const double diff = std::fabs(newComp - lastComp);
            runCount = 0;
            runSum = 0;
            poco_information(logger, Poco::format("curDelta= %.1f, avgComp= %.1f, myRecoveryAvg = %.1f, abs(dif)= %.1f",
                                                  recAvg, newComp, lastComp, diff));
            // Recovery ends when two successive estimates agree or little is left to correct. With
            // avgComp and lastComp at 4, a sum of 100 gives an estimate of 24, which is 20 away,
            // so another round follows; a sum of 75 then gives 19, only 5 from 24, and is
            // accepted.
            if (diff < 10 || std::fabs(recAvg) < 2) {
                poco_information(logger,
                                 Poco::format("recovery complete. average compensation is %.1f samples/sec", newComp));
                mode = LoopMode::STEADY;
                input->setBackgroundCompensation(newComp * 1000.0 / compIntervalMs);
                avgComp = newComp;
            }
            lastComp = newComp;
        }
        break;
    case LoopMode::SILENT:
        break;
    }
    if (csvEnabled && mode != LoopMode::SILENT && input) {
        writeCsvRow(comp);
    }
    // Set after the row is written, so that the row still describes the interval that has just
    // ended.
    resetStats = true;
}

// Caller holds mutex. The order of the values must match the header line written by openCsvReport.
void AudioLoopCore::writeCsvRow(int comp) {
    LoopStats stats;
    input->copyStats(stats); // refreshes the resampler delay
    const std::int64_t now = clock();
    const std::int64_t samplesOut = sink->getSampleCount() - sinkSampleCountAtReset;
    csv << Poco::format("%?d,%d,%d,%d,%d,%?u,%d,%?u,%?u", now - startMs, stats.avgDelay, stats.levelMin, stats.levelMax,
                        stats.xrunsIn, xrunsOut, stats.resamplerDelay, static_cast<std::uint64_t>(stats.samplesIn),
                        static_cast<std::uint64_t>(samplesOut))
        << Poco::format(",%?d,%?u,%?u,%?u\n", comp, static_cast<std::uint64_t>(firstXrunOutMs),
                        static_cast<std::uint64_t>(stats.levelMinMs) - static_cast<std::uint64_t>(startMs),
                        static_cast<std::uint64_t>(stats.levelMaxMs) - static_cast<std::uint64_t>(startMs));
    csv.flush();
}

} // namespace vela::loop
