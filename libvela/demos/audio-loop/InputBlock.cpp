/*
 * Captures audio and pushes it through a chain of source, gain, resampler and FIFO, whose
 * dispatcher hands it to the sink given to attachSink. Each readFrame also samples the FIFO level;
 * computeCompensation turns the average into a correction, which the caller passes back through
 * addCompensationFrames. The statistics have their own mutex because reading and compensating
 * happen on different threads.
 */
#include "InputBlock.h"

#include "audio/AlsaFrameSource.h"
#include "audio/AudioFifo.h"
#include "audio/AudioGain.h"
#include "audio/AudioResampler.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cmath>

namespace vela::loop {

// Counts from an arbitrary start and is not moved by changes of the system time, so it suits
// differences and not dates.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

InputBlock::InputBlock(const InputConfig& config, const FrameFormat& outFormat, Clock clock)
    : logger(Poco::Logger::get("input")),
      settings(config),
      inFormat(ChannelLayout::STEREO, SampleFormat::S16I, config.sampleRate),
      clock(std::move(clock)),
      opened(ReturnCode::E_BADSTATE) {
    source = std::make_shared<AlsaFrameSource>(settings.device, inFormat, settings.bufferSize, settings.periodSize);
    gain = std::make_shared<AudioGain>(inFormat);
    resampler = std::make_shared<AudioResampler>(outFormat, ResampleAlgorithm::QUICK);
    fifo = std::make_shared<AudioFifo>(outFormat, static_cast<unsigned>(settings.fifoDelay) * 1024);
    source->setFrameSink(gain);
    gain->setFrameSink(resampler);
    resampler->setFrameSink(fifo);
    resampler->initialize(inFormat);
    fifo->setSilenceFeedMode(SilenceFeedMode::WAIT_FOR_DATA);
    // Zero leaves the FIFO's own dispatch size in place.
    if (settings.dispatchSize != 0) {
        (void)fifo->setDispatchFrameSize(settings.dispatchSize);
    }
    // The parameter of the same name has been moved from, hence the member. Starting at the
    // present time gives a new input its full grace period before it counts as silent.
    lastFrameAt = this->clock();
    // A failure is kept and not thrown, so the caller can install the block anyway and reopen it
    // later.
    opened = source->open();
}

// The FIFO, released with the resampler that feeds it, joins its
// dispatcher before it lets go of the sink.
InputBlock::~InputBlock() {
    source->close();
}

ReturnCode InputBlock::readFrame() {
    int n = 0; // a closed source leaves it untouched
    const ReturnCode result = source->readFrame(&n);
    const std::int64_t now = clock();
    std::lock_guard<std::mutex> lock(statsMutex);
    stats.samplesIn += n;
    // Counted ahead of the check for an empty read, so an overrun that delivered no samples still
    // shows up in the statistics.
    if (result == ReturnCode::E_PIPE) {
        ++stats.xrunsIn;
        if (stats.firstXrunIn == 0) {
            stats.firstXrunIn = now;
        }
    }
    // An empty read is reported as E_BADSTATE whatever the source returned;
    // AudioLoopCore::loopStep relies on that one code to mute and settle again.
    if (n == 0) {
        return ReturnCode::E_BADSTATE;
    }
    lastFrameAt = now;
    const int d = static_cast<int>(fifo->getDelay(inFormat.sampleRate()));
    delaySum += d;
    ++delayCount;
    // Mean since the last resetStats: levels of 500, 510 and 514 give 508.
    stats.avgDelay = static_cast<int>(std::lround(delaySum / delayCount));
    if (d > stats.levelMax) {
        stats.levelMax = d;
        stats.levelMaxMs = now;
    } else if (d < stats.levelMin) {
        stats.levelMin = d;
        stats.levelMinMs = now;
    }
    return result;
}

ReturnCode InputBlock::reopen() {
    source->close();
    return source->open();
}

std::int64_t InputBlock::lastFrameMs() const {
    std::lock_guard<std::mutex> lock(statsMutex);
    return lastFrameAt;
}

int InputBlock::computeCompensation() {
    int avgDelay = 0;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        avgDelay = stats.avgDelay;
    }
    // Corrects a quarter of the distance per run, which approaches the target gradually. With a
    // target of 512, an average of 480 gives +8 frames; 510 gives 0, as the division drops the
    // fraction.
    const int comp = (settings.fifoDelay - avgDelay) / 4;
    poco_information(logger, Poco::format("delay=%d target=%d comp=%d (frames)", avgDelay, settings.fifoDelay, comp));
    return comp;
}

void InputBlock::addCompensationFrames(int frames) {
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        stats.totalComp += frames;
    }
    (void)resampler->addCompensationFrames(frames);
}

void InputBlock::setGain(double value) {
    (void)gain->setGain(value, 0, 0);
}

void InputBlock::setBackgroundCompensation(double samplesPerSecond) {
    poco_information(logger, Poco::format("average compensation set to %.1f samples/s", samplesPerSecond));
    (void)resampler->setBackgroundCompensation(samplesPerSecond != 0, samplesPerSecond);
}

// The extremes start at the far ends of the int range so that real levels replace them. The totals
// samplesIn and totalComp run on, and avgDelay keeps its last value until the next frame, so a
// compensation run in between still has a level to work with.
void InputBlock::resetStats() {
    std::lock_guard<std::mutex> lock(statsMutex);
    delaySum = 0;
    delayCount = 0;
    stats.levelMin = INT_MAX;
    stats.levelMax = INT_MIN;
    stats.levelMinMs = 0;
    stats.levelMaxMs = 0;
    stats.xrunsIn = 0;
    stats.firstXrunIn = 0;
}

void InputBlock::copyStats(LoopStats& out) {
    // Asked for before the lock is taken, so statsMutex is not held during the call into the
    // resampler.
    const int delay = static_cast<int>(resampler->getDelay(inFormat.sampleRate()));
    std::lock_guard<std::mutex> lock(statsMutex);
    stats.resamplerDelay = delay;
    out.samplesIn = stats.samplesIn;
    out.totalComp = stats.totalComp;
    out.avgDelay = stats.avgDelay;
    out.levelMax = stats.levelMax;
    out.levelMaxMs = stats.levelMaxMs;
    out.levelMin = stats.levelMin;
    out.levelMinMs = stats.levelMinMs;
    out.xrunsIn = stats.xrunsIn;
    out.firstXrunIn = stats.firstXrunIn;
    out.resamplerDelay = stats.resamplerDelay;
}

// The dispatcher reads its sink without a lock: it starts only once the
// sink is in place.
void InputBlock::attachSink(const std::shared_ptr<FrameSink>& sink) {
    fifo->setFrameSink(sink);
    fifo->startDispatcher();
}

void InputBlock::clearFifo() {
    fifo->clear();
}

} // namespace vela::loop
