#include "audio/StreamOutput.h"

#include "Exception.h"
#include "audio/AudioPacket.h"
#include "audio/OutputInfoLoader.h"
#include "audio/PacketSinkImpl.h"
#include "lib/ffmpeg/FfmpegHandles.h"
#include "lib/ffmpeg/FfmpegUtil.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vela {

namespace {

std::string optionsText(const std::map<std::string, std::string>& options) {
    std::string text;
    for (const auto& [key, value] : options) {
        text += " " + key + "(" + value + "),";
    }
    return text;
}

ffmpeg::Dictionary dictionaryOf(const std::map<std::string, std::string>& options) {
    ffmpeg::Dictionary dictionary;
    for (const auto& [key, value] : options) {
        dictionary.set(key, value);
    }
    return dictionary;
}

} // namespace

/// The output's implementation: the one mutex guards the context, the timing
/// fields and the options.
class StreamOutputImpl : public PacketSinkImpl {
public:
    StreamOutputImpl(const ObjectBase& owner, const std::string& uri, std::string format)
        : PacketSinkImpl(owner.getObjectName(), &owner.getLogger()),
          log(owner.getLogger()),
          target(uri) {
        std::string scheme;
        try {
            const Poco::URI parsed(uri);
            scheme = parsed.getScheme();
            if (scheme.empty() || scheme == "file") {
                target = parsed.getPath();
            }
        } catch (const Poco::Exception& e) {
            poco_error_f1(log, "exception decoding uri. msg='%s'", e.message());
            throw UnsupportedException("Error decoding output uri!");
        }
        if (!scheme.empty() && scheme != "file" && format.empty()) {
            format = scheme;
        }
        outputInfo = std::make_shared<OutputInfoLoader>(target, format);
        context = outputInfo->getContext();
    }

    ~StreamOutputImpl() override {
        std::lock_guard<std::mutex> lock(mutex);
        closeLocked();
    }

    ReturnCode open(const std::map<std::string, std::string>& protoOptions,
                    const std::map<std::string, std::string>& muxerOptions) {
        std::lock_guard<std::mutex> lock(mutex);
        if (opened) {
            poco_error(log, "stream is already open.");
            return ReturnCode::E_BADSTATE;
        }
        if (!protoOptions.empty()) {
            poco_information(log, "Protocol options: " + optionsText(protoOptions));
        }
        if (!muxerOptions.empty()) {
            poco_information(log, "Muxer options: " + optionsText(muxerOptions));
        }
        poco_information_f1(log, "Opening output stream %s", target);
        if (headerTried) {
            const int renewed = outputInfo->renewContext();
            if (renewed < 0) {
                poco_error_f1(log, "could not renew the output context: %s", avErrorText(renewed));
                setLastError(avErrorText(renewed));
                return ReturnCode::E_IO;
            }
            context = outputInfo->getContext();
        }
        if ((context->oformat->flags & AVFMT_NOFILE) == 0) {
            ffmpeg::Dictionary options = dictionaryOf(protoOptions);
            const int result = avio_open2(&context->pb, target.c_str(), AVIO_FLAG_WRITE, nullptr, options.address());
            if (result < 0) {
                poco_error_f1(log, "Could not open output stream: %s", avErrorText(result));
                setLastError(avErrorText(result));
                return ReturnCode::E_EOF;
            }
        }
        ffmpeg::Dictionary options = dictionaryOf(muxerOptions);
        headerTried = true;
        const int result = avformat_write_header(context, options.address());
        if (result < 0) {
            poco_error_f1(log, "could not write stream header: %s", avErrorText(result));
            setLastError(avErrorText(result));
            // Else every retry of a reconnect loop would keep one descriptor.
            ffmpeg::closeOutputIo(context);
            return ReturnCode::E_IO;
        }
        opened = true;
        lastPts = ptsOffset = lastDts = dtsOffset = lastDuration = 0;
        this->protoOptions = protoOptions;
        this->muxerOptions = muxerOptions;
        return ReturnCode::OK;
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closeLocked();
    }

    ReturnCode writePacket(AudioPacket& packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!opened) {
            poco_error(log, "stream is not open.");
            return ReturnCode::E_BADSTATE;
        }
        const AVRational streamTimeBase = context->streams[0]->time_base;
        AVPacket& av = packet.packet;
        av_packet_rescale_ts(&av, packet.timeBase, streamTimeBase);
        packet.timeBase = streamTimeBase;
        av.pos = -1;
        repairTimestamps(av);
        const int result = av_write_frame(context, &av);
        if (result >= 0) {
            return ReturnCode::OK;
        }
        closeLocked();
        if (result == AVERROR(ENETUNREACH)) {
            poco_error(log, "Reconnecting");
            return ReturnCode::OK;
        }
        poco_error_f1(log, "could not write packet: %s", avErrorText(result));
        return ReturnCode::E_IO;
    }

    void drain() override {
        // Under the lock: a close on another thread would free the I/O.
        std::lock_guard<std::mutex> lock(mutex);
        if (!opened) {
            return;
        }
        const int result = av_write_frame(context, nullptr);
        if (result < 0) {
            poco_error_f1(log, "Error while draining output packet: %s", avErrorText(result));
        }
    }

    void flush() override {}

    std::string getLastError() const {
        std::lock_guard<std::mutex> lock(errorMutex);
        return lastError;
    }

    Poco::Logger& log;
    std::atomic<bool> opened{false};
    std::string target;
    std::mutex mutex;
    std::shared_ptr<OutputInfoLoader> outputInfo;
    std::map<std::string, std::string> protoOptions;
    std::map<std::string, std::string> muxerOptions;

private:
    void closeLocked() {
        if (!opened) {
            return;
        }
        av_write_trailer(context);
        ffmpeg::closeOutputIo(context);
        opened = false;
        setLastError("Stream closed");
    }

    // Forces strictly increasing timestamps; each shift persists until the next open.
    void repairTimestamps(AVPacket& av) {
        std::int64_t dts = av.dts + dtsOffset;
        if (dts <= lastDts) {
            const std::int64_t repaired = lastDts + lastDuration;
            dtsOffset = repaired - av.dts;
            dts = repaired;
            poco_information(log, "DTS was wrapped around...");
        }
        std::int64_t pts = av.pts + ptsOffset;
        if (pts <= lastPts) {
            const std::int64_t repaired = lastPts + lastDuration;
            ptsOffset = repaired - av.pts;
            pts = repaired;
            poco_information(log, "PTS was wrapped around...");
        }
        av.dts = dts;
        av.pts = pts;
        lastDts = dts;
        lastPts = pts;
        lastDuration = av.duration;
    }

    void setLastError(const std::string& text) {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastError = text;
    }

    AVFormatContext* context = nullptr;
    /// The context has been through a header: the next open needs a fresh one.
    bool headerTried = false;
    mutable std::mutex errorMutex;
    std::string lastError;
    std::int64_t lastPts = 0;
    std::int64_t ptsOffset = 0;
    std::int64_t lastDts = 0;
    std::int64_t dtsOffset = 0;
    std::int64_t lastDuration = 0;
};

StreamOutput::StreamOutput(const std::string& uri, const std::string& format)
    : ObjectBase("stream-output"),
      impl(std::make_unique<StreamOutputImpl>(*this, uri, format)) {
    setPacketSinkImpl(impl.get());
}

StreamOutput::~StreamOutput() = default;

ReturnCode StreamOutput::openStream(const std::map<std::string, std::string>& protoOptions,
                                    const std::map<std::string, std::string>& muxerOptions) {
    return impl->open(protoOptions, muxerOptions);
}

void StreamOutput::closeStream() {
    impl->close();
}

bool StreamOutput::isOpen() const {
    return impl->opened;
}

std::shared_ptr<OutputInfo> StreamOutput::getOutputInfo() const {
    return impl->outputInfo;
}

const std::map<std::string, std::string>& StreamOutput::getProtoOptions() const {
    return impl->protoOptions;
}

const std::map<std::string, std::string>& StreamOutput::getMuxerOptions() const {
    return impl->muxerOptions;
}

std::string StreamOutput::getLastErrorMsg() const {
    return impl->getLastError();
}

} // namespace vela
