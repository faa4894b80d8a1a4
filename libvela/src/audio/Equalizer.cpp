/*
 * Runs frames through an FFmpeg graph of equalizer filters in series, or hands them on untouched
 * while disabled. The graph is built once, in the constructor, as source, bands in list order,
 * format filter and sink. Writers and control calls meet at one mutex that guards the graph and
 * the enabled flag. Control values travel as text commands addressed to a band's name.
 */
#include "audio/Equalizer.h"

#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFilterGraph.h"
#include "audio/AudioFrame.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "lib/ffmpeg/FfmpegHandles.h"
#include "lib/ffmpeg/FfmpegUtil.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
}

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <mutex>

namespace vela {

namespace {

constexpr double kMaxGainDb = 24.0;

// Runs in the constructor's initializer list, before the implementation exists. buildGraph relies
// on both checks: it takes the first and last band without testing for an empty list, and it
// allocates a filter only when it meets the "name" entry.
const std::vector<Equalizer::Band>& checkedBands(const std::vector<Equalizer::Band>& bands) {
    if (bands.empty()) {
        throw InvalidArgumentsException("no equalizer bands");
    }
    for (const auto& band : bands) {
        if (band.find("name") == band.end()) {
            throw InvalidArgumentsException("equalizer band without name");
        }
    }
    return bands;
}

} // namespace

// One object is both ends of the stage: frames arrive through the sink side, while the attached
// sink and the sample count belong to the source side.
class EqualizerImpl : public FrameSinkImpl, public FrameSourceImpl {
public:
    EqualizerImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& format,
                  const std::vector<Equalizer::Band>& bands);

    void drain() override {}
    void flush() override {}
    ReturnCode writeFrame(AudioFrame& frame) override;

    void enable(bool on);
    void sendCommand(const std::string& band, const char* command, double value);

private:
    Poco::Logger& log() const { return *FrameSinkImpl::logger; }
    void buildGraph(const std::vector<Equalizer::Band>& bandList);

    const FrameFormat format;
    AudioFilterGraph graph;
    std::vector<AVFilterContext*> bands;
    AudioFrame output; // Only the writer touches it (the sink guard admits one).

    // Guards every graph call and the flag; the write below runs outside it.
    std::mutex mutex;
    bool enabled = false;
};

EqualizerImpl::EqualizerImpl(const std::string& name, Poco::Logger* logger, const FrameFormat& stageFormat,
                             const std::vector<Equalizer::Band>& bandList)
    : FrameSinkImpl(name, logger),
      FrameSourceImpl(name, logger),
      format(stageFormat),
      graph(*logger) {
    sourceSide = this;
    buildGraph(bandList);
}

void EqualizerImpl::buildGraph(const std::vector<Equalizer::Band>& bandList) {
    graph.createSource(format);

    for (const auto& band : bandList) {
        const AVFilter* equalizer = avfilter_get_by_name("equalizer");
        if (equalizer == nullptr) {
            graph.fail("Could not find the 'equalizer' filter", "could not find 'equalizer' filter");
        }
        // Options are collected first: keys sorting before "name" reach the band too.
        AVFilterContext* current = nullptr;
        ffmpeg::Dictionary options;
        for (const auto& [key, value] : band) {
            if (key == "name") {
                poco_information(log(), Poco::format("Graph alloc filter %s", value));
                // The band's name becomes the filter's instance name, by which sendCommand later
                // finds it.
                current = avfilter_graph_alloc_filter(graph.get(), equalizer, value.c_str());
                if (current == nullptr) {
                    throw std::bad_alloc();
                }
            } else {
                poco_information(log(), Poco::format("Set equalizer filter option %s as %s", key, value));
                options.set(key, value);
            }
        }
        avfilter_init_dict(current, options.address());
        bands.push_back(current);
    }

    AVFilterContext* formatFilter = graph.createFormat(format);
    graph.createSink();

    int ret = avfilter_link(graph.source(), 0, bands.front(), 0);
    if (ret < 0) {
        graph.fail(Poco::format("failed connecting Filter IN to Equal : %s", avErrorText(ret)),
                   "failed connecting Filter IN to Equal");
    }
    poco_information(log(), "Connect 'abuffer' filter to first equalizer");
    // With three bands last is 2 and the loop links 0 to 1 and 1 to 2; a single band skips the
    // loop and is both front and back of the chain.
    const int last = static_cast<int>(bands.size()) - 1;
    for (int i = 1; i <= last; ++i) {
        if (avfilter_link(bands[i - 1], 0, bands[i], 0) < 0) {
            graph.fail(Poco::format("failed connecting Filter Equal: %d  to Equal: %d", i - 1, i),
                       "failed connecting Equalizers");
        }
        poco_information(log(), Poco::format("Link equalizer filter %d to equalizer filter %d", i - 1, i));
    }
    ret = avfilter_link(bands.back(), 0, formatFilter, 0);
    if (ret < 0) {
        graph.fail(Poco::format("failed connecting Filter Equal to aformat_ctx: %s", avErrorText(ret)),
                   "failed connecting Filter Equal to aformat_ctx");
    }
    poco_information(log(), Poco::format("Link equal filter %d to aformat_ctx", last));
    ret = avfilter_link(formatFilter, 0, graph.sink(), 0);
    if (ret < 0) {
        graph.fail(Poco::format("failed connecting Filter Equal to aformat_ctx: %s", avErrorText(ret)),
                   "failed connecting Filter Equal to aformat_ctx");
    }
    poco_information(log(), "aformat_ctx to abuffersink");
    // Configuring checks the links and settles the formats between the filters, so it has to come
    // after the last link and before the first frame.
    ret = avfilter_graph_config(graph.get(), nullptr);
    if (ret < 0) {
        graph.fail(Poco::format("failed configuring the graph: %s", avErrorText(ret)), "failed configuring the graph");
    }
}

ReturnCode EqualizerImpl::writeFrame(AudioFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex);
    if (enabled) {
        // The held lock goes along so that the graph is used under it while the write to the sink
        // happens without it. A null AVFrame is passed on unchecked here, whereas the pass-through
        // path below answers it with E_BADVAL.
        return graph.filter(lock, frame, output, *this, nullptr);
    }
    // Released before the write, so a sink that blocks does not hold up enable or the band
    // setters.
    lock.unlock();
    if (frame.frame == nullptr) {
        return ReturnCode::E_BADVAL;
    }
    frameCount += frame.frame->nb_samples;
    return sink ? sink->writeFrame(frame) : ReturnCode::OK;
}

void EqualizerImpl::enable(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    enabled = on;
}

void EqualizerImpl::sendCommand(const std::string& band, const char* command, double value) {
    // The graph takes command arguments as text; a gain of -3.5 is sent as "-3.5000".
    const std::string text = Poco::format("%.4f", value);
    std::lock_guard<std::mutex> lock(mutex);
    avfilter_graph_send_command(graph.get(), band.c_str(), command, text.c_str(), nullptr, 0, 0);
}

// ObjectBase is the first base, so the name and logger exist by the time impl is built from them.
Equalizer::Equalizer(const FrameFormat& format, const std::vector<Band>& bands)
    : ObjectBase("equalizer"),
      impl(std::make_unique<EqualizerImpl>(getObjectName(), &getLogger(), format, checkedBands(bands))) {
    setFrameSinkImpl(impl.get());
    setFrameSourceImpl(impl.get());
}

// Defined here, where EqualizerImpl is complete: the header only declares it, and unique_ptr
// cannot delete an incomplete type.
Equalizer::~Equalizer() = default;

void Equalizer::enable(bool on) {
    impl->enable(on);
}

ReturnCode Equalizer::setGain(const std::string& band, double gainDb) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well; exactly 24 and -24 pass.
    if (!(gainDb >= -kMaxGainDb && gainDb <= kMaxGainDb)) {
        return ReturnCode::E_BADVAL;
    }
    impl->sendCommand(band, "gain", gainDb);
    return ReturnCode::OK;
}

ReturnCode Equalizer::setFrequency(const std::string& band, double frequency) {
    // Unlike the gain, the frequency and the width are not range-checked before they go to the
    // filter.
    impl->sendCommand(band, "frequency", frequency);
    return ReturnCode::OK;
}

ReturnCode Equalizer::setQFactor(const std::string& band, double width) {
    impl->sendCommand(band, "width", width);
    return ReturnCode::OK;
}

} // namespace vela
