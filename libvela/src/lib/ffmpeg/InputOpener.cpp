#include "lib/ffmpeg/InputOpener.h"

#include "ClientTrust.h"
#include "LogRedaction.h"
#include "MediaLibraryLog.h"
#include "ProxyConfiguration.h"

#include <Poco/RegularExpression.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace vela::ffmpeg {

const char* const kInputProtocols = "http,https,tcp,sdp,file,rtp,udp,tls,srt,httpproxy";

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The proxy's URL when a request should go through it; "" otherwise.
std::string proxyFor(const InputRequest& request) {
    if (request.scheme != "http" && request.scheme != "https") {
        return "";
    }
    const std::shared_ptr<ProxyConfiguration> proxy = ProxyConfiguration::getGlobalHttpProxy();
    if (!proxy) {
        return "";
    }
    if (proxy->hasBypass) {
        try {
            if (proxy->bypassRegex->match(request.host)) {
                return "";
            }
        } catch (const std::exception&) {
            // A pattern that fails to match is no reason to go direct.
        }
    }
    return proxy->url;
}

// FFmpeg's TLS layer accepts any certificate unless told to verify; an http
// input may be redirected to https and hands these options on.
bool mayUseTls(const InputRequest& request) {
    return request.scheme == "http" || request.scheme == "https" || request.scheme == "tls";
}

/// FFmpeg 5.1's CONNECT tunnel closes without freeing the fields of its
/// proxy's answer (a few bytes an open): not ours to free, so a leak check
/// leaves out what the calling thread allocates while such an open runs.
class TunnelLeakPardon {
public:
    explicit TunnelLeakPardon(bool tunnelled) : active(tunnelled) {
#if defined(__SANITIZE_ADDRESS__)
        if (active) {
            __lsan_disable();
        }
#endif
    }
    ~TunnelLeakPardon() {
#if defined(__SANITIZE_ADDRESS__)
        if (active) {
            __lsan_enable();
        }
#endif
    }
    TunnelLeakPardon(const TunnelLeakPardon&) = delete;
    TunnelLeakPardon& operator=(const TunnelLeakPardon&) = delete;

private:
    [[maybe_unused]] const bool active;
};

} // namespace

void IoDeadline::start() {
    endNs = steadyNowNs() + static_cast<std::int64_t>(timeoutMs.load()) * 1000000;
}

bool IoDeadline::passed() const {
    return steadyNowNs() > endNs.load();
}

int interruptAtDeadline(void* opaque) {
    return static_cast<const IoDeadline*>(opaque)->passed() ? 1 : 0;
}

OpenedInput openInput(const InputRequest& request, IoDeadline& deadline) {
    OpenedInput result;
    FormatContext allocated(avformat_alloc_context());
    if (!allocated) {
        return result;
    }
    allocated->interrupt_callback.callback = request.interrupt;
    allocated->interrupt_callback.opaque = request.interruptOpaque;
    allocated->pb = request.io;
    if (request.forcedDecoder != nullptr) {
        allocated->audio_codec = request.forcedDecoder;
        allocated->audio_codec_id = request.forcedDecoder->id;
    }

    Dictionary options;
    const std::string proxy = proxyFor(request);
    if (!proxy.empty()) {
        options.set("http_proxy", proxy);
    }
    if (mayUseTls(request)) {
        // The peer and its host name, against the CAs the network library trusts.
        options.set("tls_verify", "1");
        if (const std::optional<std::string> caFile = clientTrustFile()) {
            options.set("ca_file", *caFile);
        }
    }
    options.set("protocol_whitelist", request.protocols);
    for (const auto& [key, value] : request.options) {
        options.set(key, value);
    }

    // A failed open frees the context itself; a successful one hands it over.
    AVFormatContext* raw = allocated.release();
    result.step = InputStep::OPEN;
    {
        const MediaLibraryReport report;
        deadline.start();
        const TunnelLeakPardon pardon(!proxy.empty() && mayUseTls(request));
        result.error.code = avformat_open_input(&raw, request.location.c_str(), request.format, options.address());
        if (result.error.failed()) {
            result.cause = redactPasswords(report.worst());
            return result;
        }
    }
    InputContext context(raw);

    if (request.forcedDecoder != nullptr) {
        for (unsigned int i = 0; i < context->nb_streams; ++i) {
            if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                context->streams[i]->codecpar->codec_id = request.forcedDecoder->id;
            }
        }
    }

    if (request.probeStreams) {
        result.step = InputStep::PROBE;
        deadline.start();
        result.error.code = avformat_find_stream_info(context.get(), nullptr);
        if (result.error.failed()) {
            return result;
        }
    }
    result.error.code = 0;
    result.step = InputStep::DONE;
    result.context = std::move(context);
    return result;
}

} // namespace vela::ffmpeg
