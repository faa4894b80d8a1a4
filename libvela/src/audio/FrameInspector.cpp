/*
 * Measures decoded frames as they pass: each write checks the frame's timestamps against those
 * predicted from the previous frame, updates a set of counters, then hands the same frame to the
 * attached sink. One implementation object serves as both the sink and the source side. Writes,
 * setTimeBase and getStats share a single mutex, which is held for the bookkeeping but not while
 * logging or forwarding. Rates and drift are computed from the counters on request.
 */
#include "audio/FrameInspector.h"

#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace vela {

namespace {

std::int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Timestamps may be AV_NOPTS_VALUE: add and subtract with wrap-around instead
// of signed overflow.
std::int64_t wrappingSum(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Unsigned arithmetic wraps modulo 2^64: a latest pts of AV_NOPTS_VALUE (the smallest int64) less
// a first pts of 1 gives the largest int64.
std::int64_t wrappingDifference(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

} // namespace

class FrameInspectorImpl : public FrameSinkImpl, public FrameSourceImpl {
public:
    FrameInspectorImpl(const std::string& objectName, Poco::Logger& logger, const std::string& reportName)
        : FrameSinkImpl(objectName, &logger),
          FrameSourceImpl(objectName, &logger),
          reportLogger(Poco::Logger::get(reportName)) {
        sourceSide = this;
    }

    void drain() override {}
    void flush() override {}

    ReturnCode writeFrame(AudioFrame& frame) override {
        const AVFrame* avFrame = frame.frame;
        if (avFrame != nullptr) { // none: the end-of-stream signal, not counted
            inspect(*avFrame);
        }
        return sink ? sink->writeFrame(frame) : ReturnCode::OK;
    }

    // The time base is applied when statistics are read, not as frames arrive, so a change
    // rescales the whole span measured so far.
    void setTimeBase(const Rational& value) {
        std::lock_guard<std::mutex> lock(mutex);
        timeBase = value;
    }

    // With a time base of 1/48000 and three frames of 1024 samples at pts 0, 1024 and 2048, the
    // span is 2048/48000 s, rounded to 42667 us. The 3072 samples over that span give about 72000
    // per second, as the latest frame's samples count but its duration does not; the excess
    // shrinks as frames accumulate.
    FrameInspectorStats stats() const {
        std::lock_guard<std::mutex> lock(mutex);
        FrameInspectorStats result;
        result.frames = framesSeen;
        result.samples = samplesSeen;
        const double ratio = static_cast<double>(timeBase.numerator) / timeBase.denominator;
        result.streamTimeUs =
            std::llround(ratio * 1000000.0 * static_cast<double>(wrappingDifference(lastPts, firstPts)));
        result.wallTimeUs = lastWallUs - firstWallUs;
        // Positive when the timestamps advance faster than the frames arrive.
        result.driftUs = result.streamTimeUs - result.wallTimeUs;
        result.streamSampleRate =
            static_cast<double>(samplesSeen) / (static_cast<double>(result.streamTimeUs) * 0.000001);
        result.wallSampleRate = static_cast<double>(samplesSeen) / (static_cast<double>(result.wallTimeUs) * 0.000001);
        return result;
    }

private:
    void inspect(const AVFrame& avFrame) {
        // Read before locking, so that a wait for the mutex does not shift the arrival time.
        const std::int64_t now = monotonicUs();
        std::string dtsWarning;
        std::string ptsWarning;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (framesSeen != 0) {
                if (avFrame.pkt_dts != expectedDts && reportLogger.warning()) {
                    dtsWarning =
                        Poco::format("unexpected DTS. expected=%?d got=%?d diff=%d us", expectedDts, avFrame.pkt_dts,
                                     static_cast<int>(wrappingDifference(avFrame.pkt_dts, expectedDts)));
                }
                if (avFrame.pts != expectedPts && reportLogger.warning()) {
                    ptsWarning =
                        Poco::format("unexpected PTS. expected=%?d got=%?d diff=%d us", expectedPts, avFrame.pts,
                                     static_cast<int>(wrappingDifference(avFrame.pts, expectedPts)));
                }
            } else {
                firstPts = avFrame.pts;
                firstWallUs = now;
            }
            samplesSeen += avFrame.nb_samples;
            lastPts = avFrame.pts;
            // Predicting from the received values, not from the old prediction, makes one gap give
            // one warning: after pts 0 with duration 1024, a frame at 2048 is reported with diff
            // 1024, and if it lasts 1024 too, the next is expected at 3072.
            expectedDts = wrappingSum(avFrame.pkt_dts, avFrame.pkt_duration);
            expectedPts = wrappingSum(avFrame.pts, avFrame.pkt_duration);
            lastWallUs = now;
            ++framesSeen;
        }
        frameCount += avFrame.nb_samples;
        if (!dtsWarning.empty()) {
            reportLogger.warning(dtsWarning);
        }
        if (!ptsWarning.empty()) {
            reportLogger.warning(ptsWarning);
        }
    }

    Poco::Logger& reportLogger;
    mutable std::mutex mutex; ///< Guards the fields below; taken once per frame.
    std::int64_t framesSeen = 0;
    std::int64_t samplesSeen = 0;
    std::int64_t firstPts = 0;
    std::int64_t lastPts = 0;
    std::int64_t expectedDts = 0;
    std::int64_t expectedPts = 0;
    std::int64_t firstWallUs = 0;
    std::int64_t lastWallUs = 0;
    // Until setTimeBase is called, one timestamp unit counts as one second.
    Rational timeBase{1, 1};
};

FrameInspector::FrameInspector(const std::string& name)
    : ObjectBase("inspector"),
      impl(std::make_unique<FrameInspectorImpl>(getObjectName(), getLogger(), name)) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

FrameInspector::~FrameInspector() = default;

void FrameInspector::setTimeBase(const Rational& timeBase) {
    impl->setTimeBase(timeBase);
}

FrameInspectorStats FrameInspector::getStats() const {
    return impl->stats();
}

} // namespace vela
