#include "audio/AudioGain.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFilterGraph.h"
#include "audio/AudioFrame.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"
#include "lib/ffmpeg/FfmpegHandles.h"
#include "lib/ffmpeg/FfmpegUtil.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace vela {

namespace {

// Below -70 dB a factor counts as -71 dB, in levels and in log texts alike.
constexpr double kFloorDb = -71.0;

double floorDb(double factor) {
    if (factor <= 0.0) {
        return kFloorDb;
    }
    const double db = 20.0 * std::log10(factor);
    return db < -70.0 ? kFloorDb : db;
}

// Text of the volume filter's level: "0" silences, anything else is in dB.
std::string levelText(double gain, double mask) {
    if (gain <= 0.0) {
        return "0";
    }
    return Poco::format("%.4fdB", floorDb(mask) + floorDb(gain));
}

// The level text that leaves every sample as it is.
const char* const kUnityLevel = "0.0000dB";

bool allZero(const std::uint8_t* data, std::size_t size) {
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Zero bytes are silence in the signed and float formats, and stay silence at any level.
bool isDigitalSilence(const AVFrame* frame, int channels) {
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    if (av_get_packed_sample_fmt(sampleFormat) == AV_SAMPLE_FMT_U8) {
        return false;
    }
    const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
    const std::size_t planeBytes = static_cast<std::size_t>(frame->nb_samples) *
                                   static_cast<std::size_t>(av_get_bytes_per_sample(sampleFormat)) *
                                   static_cast<std::size_t>(planar ? 1 : channels);
    for (int plane = 0; plane < (planar ? channels : 1); ++plane) {
        if (!allZero(frame->extended_data[plane], planeBytes)) {
            return false;
        }
    }
    return true;
}

} // namespace

class AudioGainImpl : public FrameSinkImpl, public FrameSourceImpl {
public:
    AudioGainImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& format);
    ~AudioGainImpl() override = default;

    void drain() override {}
    void flush() override {}
    ReturnCode writeFrame(AudioFrame& frame) override;

    ReturnCode setGain(double gain, unsigned durationMs, unsigned delayMs);
    ReturnCode setGainMask(double mask);
    void mute(bool on);
    double getGain() const;
    double getGainMask() const;
    int getFaderState() const;
    void setFaderCallback(FaderCallback callback);

private:
    Poco::Logger& log() const { return *FrameSinkImpl::logger; }
    void buildGraph();
    /// Caller holds mutex. True when the request changed the level at once.
    bool takeUpRequest();
    /// Caller holds mutex. True when the fader moved the level; `notify` when
    /// it started or completed, with the gain for the log line in `eventGain`.
    bool stepFader(FaderEvent& event, bool& notify, double& eventGain);
    /// Caller holds mutex. Sends only a changed level.
    void sendLevel(const std::string& text);
    /// Caller holds mutex. True when the graph would give back `frame`'s
    /// samples unchanged: at unity level, or for digital silence.
    bool graphKeepsSamples(const AVFrame* frame) const;
    /// Passes a new reference to `frame` on, as the graph would, without it.
    ReturnCode writeUnchanged(AudioFrame& frame);

    const FrameFormat format;
    AudioFilterGraph graph;
    AudioFrame output; // Only the writer touches it (the sink guard admits one).

    // Shared between control threads and the writer. Protected by mutex, as are
    // all graph calls; the callback and the write downstream run outside it.
    mutable std::mutex mutex;
    std::string sentLevel = kUnityLevel;
    double gainMask = 1.0;
    double currentGain = 0.0;
    double targetGain = 0.0;
    double gainStep = 0.0;
    double gainOrigin = 0.0;
    std::uint32_t fadeDurationMs = 0;
    std::uint32_t fadeDelayMs = 0;
    std::int64_t inputPosition = 0;
    std::int64_t fadeStart = 0;
    std::int64_t fadeEnd = 0;
    bool faderActive = false;
    bool requestPending = false;
    bool faderStarted = false;
    int faderState = 0;
    bool muted = false;
    FaderCallback faderCallback;
};

AudioGainImpl::AudioGainImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& stageFormat)
    : FrameSinkImpl(name, logger),
      FrameSourceImpl(name, logger),
      format(stageFormat),
      graph(*logger) {
    sourceSide = this;
    buildGraph();
}

void AudioGainImpl::buildGraph() {
    graph.createSource(format);

    AVFilterContext* volumeFilter = graph.createFilter("volume", "volume");
    if (volumeFilter == nullptr) {
        graph.fail("could not find the 'volume' filter", "could not find 'volume' filter");
    }
    ffmpeg::Dictionary options;
    options.set("volume", "1.0");
    avfilter_init_dict(volumeFilter, options.address());

    AVFilterContext* formatFilter = graph.createFormat(format);
    graph.createSink();

    int ret = avfilter_link(graph.source(), 0, volumeFilter, 0);
    if (ret >= 0) {
        ret = avfilter_link(volumeFilter, 0, formatFilter, 0);
    }
    if (ret >= 0) {
        ret = avfilter_link(formatFilter, 0, graph.sink(), 0);
    }
    if (ret >= 0) {
        ret = avfilter_graph_config(graph.get(), nullptr);
    }
    if (ret < 0) {
        graph.fail(Poco::format("error connecting filters: %s", avErrorText(ret)), "failed to connect filters");
    }
}

void AudioGainImpl::sendLevel(const std::string& text) {
    if (text == sentLevel) {
        return;
    }
    avfilter_graph_send_command(graph.get(), "volume", "volume", text.c_str(), nullptr, 0, 0);
    sentLevel = text;
}

bool AudioGainImpl::takeUpRequest() {
    if (!requestPending) {
        return false;
    }
    requestPending = false;
    if (fadeDurationMs == 0) {
        // Without a duration the delay does not count: the gain applies now.
        currentGain = targetGain;
        faderActive = false;
        faderState = 0;
        return true;
    }
    const auto rampSamples = static_cast<std::int32_t>(av_rescale(fadeDurationMs, format.sampleRate(), 1000));
    const std::int64_t delaySamples = av_rescale(fadeDelayMs, format.sampleRate(), 1000);
    // A ramp of at least one sample keeps the slope finite at any rate.
    const std::int32_t n = rampSamples < 1 ? 1 : rampSamples;
    fadeStart = inputPosition + delaySamples;
    gainStep = (targetGain - currentGain) / n;
    gainOrigin = std::fma(-gainStep, static_cast<double>(fadeStart), currentGain);
    fadeEnd = fadeStart + n;
    faderStarted = false;
    faderActive = true;
    faderState = 1;
    return false;
}

bool AudioGainImpl::stepFader(FaderEvent& event, bool& notify, double& eventGain) {
    if (!faderActive || inputPosition < fadeStart) {
        return false;
    }
    if (inputPosition > fadeEnd) {
        faderActive = false;
        faderState = 0;
        currentGain = targetGain;
        eventGain = targetGain;
        event = FaderEvent::COMPLETED;
        notify = true;
    } else {
        // The level of the frame's end: the granularity of a fade is one frame.
        currentGain = std::fma(gainStep, static_cast<double>(inputPosition), gainOrigin);
        if (!faderStarted) {
            eventGain = currentGain;
            faderStarted = true;
            faderState = 2;
            event = FaderEvent::STARTED;
            notify = true;
        }
    }
    return true;
}

ReturnCode AudioGainImpl::writeFrame(AudioFrame& frame) {
    if (frame.frame == nullptr) {
        return ReturnCode::E_BADVAL;
    }
    FaderEvent event = FaderEvent::STARTED;
    bool notify = false;
    double eventGain = 0.0;
    bool levelChanged = false;
    FaderCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        levelChanged = takeUpRequest();
        inputPosition += frame.frame->nb_samples;
        levelChanged = stepFader(event, notify, eventGain) || levelChanged;
        if (notify && faderCallback) {
            callback = faderCallback;
        }
    }
    // Logged outside the lock: control calls do not wait for the log channel.
    if (notify && log().information()) {
        const char* text =
            event == FaderEvent::STARTED ? "fader started: gain=%+.1fdB" : "fader completed. gain=%+.1fdB";
        poco_information(log(), Poco::format(text, floorDb(eventGain)));
    }
    if (callback) {
        callback(event);
    }

    std::unique_lock<std::mutex> lock(mutex);
    if (levelChanged) {
        // While muted the frame path keeps the silence; the fader moves on unheard.
        sendLevel(muted ? std::string("0") : levelText(currentGain, gainMask));
    }
    if (graphKeepsSamples(frame.frame)) {
        // Silence and unity gain skip the filter graph, the idle output's whole cost.
        lock.unlock();
        return writeUnchanged(frame);
    }
    return graph.filter(lock, frame, output, *this, "error getting filtered frame: %s");
}

bool AudioGainImpl::graphKeepsSamples(const AVFrame* frame) const {
    const int channels = compat::frameChannels(frame);
    if (frame->format != format.avSampleFormat() || frame->sample_rate != format.sampleRate() ||
        channels != format.numChannels()) {
        return false;
    }
    return sentLevel == kUnityLevel || isDigitalSilence(frame, channels);
}

ReturnCode AudioGainImpl::writeUnchanged(AudioFrame& frame) {
    if (av_frame_ref(output.frame, frame.frame) < 0) {
        throw std::bad_alloc();
    }
    FrameUnref unref{output.frame};
    output.metadata = frame.metadata;
    frameCount += output.frame->nb_samples;
    return sink ? sink->writeFrame(output) : ReturnCode::OK;
}

ReturnCode AudioGainImpl::setGain(double gain, unsigned durationMs, unsigned delayMs) {
    if (!(gain >= 0.0) || !std::isfinite(gain)) {
        return ReturnCode::E_BADVAL;
    }
    std::lock_guard<std::mutex> lock(mutex);
    targetGain = gain;
    fadeDurationMs = durationMs;
    fadeDelayMs = delayMs;
    faderState = 1;
    requestPending = true;
    return ReturnCode::OK;
}

ReturnCode AudioGainImpl::setGainMask(double mask) {
    if (!(mask >= 0.0 && mask <= 2.0)) {
        return ReturnCode::E_BADVAL;
    }
    std::lock_guard<std::mutex> lock(mutex);
    gainMask = mask;
    if (!muted) {
        sendLevel(levelText(currentGain, gainMask));
    }
    return ReturnCode::OK;
}

void AudioGainImpl::mute(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    muted = on;
    sendLevel(on ? std::string("0") : levelText(currentGain, gainMask));
}

double AudioGainImpl::getGain() const {
    std::lock_guard<std::mutex> lock(mutex);
    return currentGain;
}

double AudioGainImpl::getGainMask() const {
    std::lock_guard<std::mutex> lock(mutex);
    return gainMask;
}

int AudioGainImpl::getFaderState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return faderState;
}

void AudioGainImpl::setFaderCallback(FaderCallback callback) {
    FaderCallback previous;
    std::lock_guard<std::mutex> lock(mutex);
    previous = std::move(faderCallback);
    faderCallback = std::move(callback);
}

AudioGain::AudioGain(const FrameFormat& format)
    : ObjectBase("again"),
      impl(std::make_unique<AudioGainImpl>(getObjectName(), &getLogger(), format)) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

AudioGain::~AudioGain() = default;

ReturnCode AudioGain::setGain(double gain, unsigned durationMs, unsigned delayMs) {
    return impl->setGain(gain, durationMs, delayMs);
}

ReturnCode AudioGain::setGainDB(double gainDb, unsigned durationMs, unsigned delayMs) {
    if (!std::isfinite(gainDb)) {
        return ReturnCode::E_BADVAL;
    }
    return impl->setGain(std::pow(10.0, gainDb / 20.0), durationMs, delayMs);
}

ReturnCode AudioGain::setGainMask(double mask) {
    return impl->setGainMask(mask);
}

void AudioGain::mute(bool on) {
    impl->mute(on);
}

double AudioGain::getGain() const {
    return impl->getGain();
}

double AudioGain::getGainMask() const {
    return impl->getGainMask();
}

int AudioGain::getFaderState() const {
    return impl->getFaderState();
}

void AudioGain::setFaderCallback(FaderCallback callback) {
    impl->setFaderCallback(std::move(callback));
}

} // namespace vela
