/*
 * Writes a readable record of each audio frame's properties, not its samples, to a dump target.
 * The public class only owns the implementation and registers it as the frame sink, so frames
 * arrive directly at its writeFrame.
 */
#include "audio/AudioFrameDumper.h"

#include "audio/AudioFrame.h"
#include "audio/DumpTarget.h"
#include "audio/FrameSinkImpl.h"
#include "lib/ffmpeg/ChannelLayoutCompat.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vela {

class AudioFrameDumperImpl : public FrameSinkImpl {
public:
    AudioFrameDumperImpl(const std::string& name, Poco::Logger& logger, const std::string& path)
        : FrameSinkImpl(name, &logger),
          target(path, logger) {}

    // Each record is written within writeFrame and no frame is held back, so there is nothing to
    // drain or flush.
    void drain() override {}
    void flush() override {}

    ReturnCode writeFrame(AudioFrame& frame) override {
        const AVFrame* f = frame.frame;
        if (f == nullptr) {
            return ReturnCode::E_BADVAL;
        }
        // For audio only linesize[0] is set, and it may include padding: 1024 samples of 16 bit
        // stereo give at least 4096 bytes interleaved, or 2048 per plane when planar.
        target.write(formatRecord("frame: pts=%lld num_samples=%d sample_rate=%d\n"
                                  "    format       : %d\n"
                                  "    channels     : %d\n"
                                  "    #bytes/plane : %d\n"
                                  "    ch_layout    : 0x%llx\n"
                                  "    flags        : 0x%08x\n\n",
                                  static_cast<long long>(f->pts), f->nb_samples, f->sample_rate, f->format,
                                  compat::frameChannels(f), f->linesize[0],
                                  static_cast<unsigned long long>(compat::frameLayoutMask(f)),
                                  static_cast<unsigned>(f->flags)));
        return ReturnCode::OK;
    }

private:
    DumpTarget target;
};

AudioFrameDumper::AudioFrameDumper(const std::string& path)
    : ObjectBase("dumper"),
      impl(std::make_unique<AudioFrameDumperImpl>(getObjectName(), getLogger(), path)) {
    setFrameSinkImpl(impl.get());
}

// Defined here because unique_ptr needs the complete implementation type to delete it.
AudioFrameDumper::~AudioFrameDumper() = default;

} // namespace vela
