/*
 * Captures audio packets from an ALSA device through FFmpeg's demuxer and pushes them into the
 * attached packet sink. The public class forwards to Impl, which holds the demuxer context, the
 * deadline for the blocking FFmpeg calls and the latest stream description. A non-null context is
 * the open state: open() stores it only once probing has succeeded, so a failed attempt leaves the
 * input closed. After that, readPacket() hands over one packet per call on the caller's thread
 * until close() drops the context.
 */
#include "audio/AlsaInput.h"

#include "audio/AudioPacket.h"
#include "audio/PacketDelivery.h"
#include "audio/PacketSink.h"
#include "audio/PacketSourceImpl.h"
#include "audio/SourceInfoLoader.h"
#include "lib/ffmpeg/InputOpener.h"

#include <Poco/Logger.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace vela {

class AlsaInput::Impl : public PacketSourceImpl {
public:
    explicit Impl(const ObjectBase& owner)
        : PacketSourceImpl(owner.getObjectName(), &owner.getLogger()),
          log(owner.getLogger()) {}

    ~Impl() override {
        poco_information(log, "closing...");
        formatContext.reset();
        poco_information(log, "cleanup complete.");
    }

    ReturnCode open(const std::string& name);
    ReturnCode readPacket();
    void close() {
        if (formatContext) {
            formatContext.reset();
            poco_information(log, "closed alsa input.");
        }
    }

    Poco::Logger& log;
    // In milliseconds. open() passes this object's address as the argument of the interrupt
    // callback, so it has to outlive formatContext; the destructor drops the context before the
    // members go.
    ffmpeg::IoDeadline deadline{1000};
    std::string device;
    ffmpeg::InputContext formatContext;
    std::shared_ptr<SourceInfo> sourceInfo;
};

ReturnCode AlsaInput::Impl::open(const std::string& name) {
    if (formatContext) {
        poco_error(log, "stream is already open.");
        return ReturnCode::E_BADSTATE;
    }
    // The name is logged only when it differs from the previous attempt, so a caller that keeps
    // retrying one device does not fill the log.
    if (name != device) {
        poco_information_f1(log, "opening '%s'...", name);
        device = name;
    }
    ffmpeg::InputRequest request;
    request.location = name;
    request.format = av_find_input_format("alsa");
    request.interrupt = &ffmpeg::interruptAtDeadline;
    request.interruptOpaque = &deadline;
    // Probing is left to the explicit call below, which runs under a freshly started deadline.
    request.probeStreams = false;
    ffmpeg::OpenedInput input = ffmpeg::openInput(request, deadline);
    if (!input.context) {
        // A timeout while opening is reported by its return code alone; other failures are logged
        // too.
        if (input.step == ffmpeg::InputStep::OPEN && deadline.passed()) {
            return ReturnCode::E_TIMEOUT;
        }
        poco_error_f1(log, "open failed. error='%s'",
                      input.step == ffmpeg::InputStep::ALLOCATE ? std::string("out of memory") : input.error.text());
        return ReturnCode::E_IO;
    }
    poco_information(log, "opened url. Probing stream info");
    deadline.start();
    const int probed = avformat_find_stream_info(input.context.get(), nullptr);
    // An interrupted probe also ends in an error code, so the deadline is what tells a timeout
    // from a real failure.
    if (probed < 0) {
        input.context.reset();
        if (deadline.passed()) {
            poco_error(log, "timeout probing stream info");
            return ReturnCode::E_TIMEOUT;
        }
        poco_error_f1(log, "error probing stream info - '%s'", avErrorText(probed));
        return ReturnCode::E_IO;
    }
    formatContext = std::move(input.context);
    sourceInfo = std::make_shared<SourceInfoLoader>(formatContext.get());
    return ReturnCode::OK;
}

ReturnCode AlsaInput::Impl::readPacket() {
    if (!formatContext) {
        poco_error(log, "stream is not open.");
        return ReturnCode::E_BADSTATE;
    }
    for (;;) {
        AudioPacket packet;
        // The deadline restarts for every read, so a call that skips packets of other streams may
        // last longer than one timeout.
        deadline.start();
        const int result = av_read_frame(formatContext.get(), &packet.packet);
        if (result != 0) {
            // Tested before the error code: once the deadline has passed, even an end of stream is
            // reported as E_TIMEOUT.
            if (deadline.passed()) {
                poco_error(log, "timeout reading from stream.");
                return ReturnCode::E_TIMEOUT;
            }
            if (result == AVERROR_EOF) {
                poco_information(log, "EOF signaled by peer");
                return ReturnCode::E_EOF;
            }
            poco_error_f1(log, "failed to read from stream averror='%s'", avErrorText(result));
            return ReturnCode::E_IO;
        }
        if (packet.packet.stream_index != 0) {
            poco_warning_f1(log, "ignoring packet for stream index %d", packet.packet.stream_index);
            continue;
        }
        // Packet timestamps count in units of the stream's time base, so the packet carries it
        // along for the stages that no longer see the context.
        packet.timeBase = formatContext->streams[0]->time_base;
        const ReturnCode written = sink ? sink->writePacket(packet) : ReturnCode::E_BADSTATE;
        return deliveryResult(log, written);
    }
}

AlsaInput::AlsaInput() : ObjectBase("alsa-input"), impl(std::make_unique<Impl>(*this)) {
    setPacketSourceImpl(impl.get());
}

AlsaInput::~AlsaInput() = default;

ReturnCode AlsaInput::open(const std::string& device) {
    return impl->open(device);
}

ReturnCode AlsaInput::readPacket() {
    return impl->readPacket();
}

void AlsaInput::close() {
    impl->close();
}

bool AlsaInput::isOpen() const {
    return impl->formatContext != nullptr;
}

void AlsaInput::setTimeout(unsigned int ms) {
    impl->deadline.setTimeout(ms);
}

unsigned int AlsaInput::getTimeout() const {
    return impl->deadline.getTimeout();
}

std::shared_ptr<SourceInfo> AlsaInput::getSourceInfo() const {
    return impl->sourceInfo;
}

} // namespace vela
