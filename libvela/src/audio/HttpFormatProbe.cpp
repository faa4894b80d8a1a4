#include "audio/HttpFormatProbe.h"

#include "ObjectBase.h"
#include "ProxyConfiguration.h"
#include "audio/SourceInfoLoader.h"

#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <chrono>
#include <exception>

namespace vela {

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string asciiLower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The proxy's URL when `url` should go through it; "" otherwise.
std::string proxyFor(const Poco::URI& url) {
    const std::shared_ptr<ProxyConfiguration> proxy = ProxyConfiguration::getGlobalHttpProxy();
    const std::string scheme = asciiLower(url.getScheme());
    if (!proxy || (scheme != "http" && scheme != "https")) {
        return "";
    }
    if (proxy->hasBypass && proxy->bypassRegex) {
        try {
            if (proxy->bypassRegex->match(url.getHost())) {
                return "";
            }
        } catch (const std::exception&) {
            // A pattern that fails to match is no reason to go direct.
        }
    }
    return proxy->url;
}

struct ContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputContext = std::unique_ptr<AVFormatContext, ContextCloser>;

} // namespace

HttpFormatProbe::HttpFormatProbe(const ObjectBase& owner) : logger(owner.getLogger()) {}

HttpFormatProbe::~HttpFormatProbe() = default;

void HttpFormatProbe::setUrl(const std::string& text) { url = text; }

void HttpFormatProbe::startDeadline() {
    deadlineNs = steadyNowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
}

int HttpFormatProbe::interruptCallback(void* opaque) {
    auto* self = static_cast<HttpFormatProbe*>(opaque);
    if (steadyNowNs() > self->deadlineNs) {
        self->logger.error("signaling timeout to libavformat");
        return 1;
    }
    return 0;
}

std::shared_ptr<SourceInfo> HttpFormatProbe::getFormat() {
    if (url.empty()) {
        logger.notice("no url defined. returning null format.");
        return nullptr;
    }
    const std::string scheme = url.getScheme();
    const std::string location = scheme.empty() || scheme == "file" ? url.getPath() : url.toString();

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        return nullptr;
    }
    raw->interrupt_callback.callback = &HttpFormatProbe::interruptCallback;
    raw->interrupt_callback.opaque = this;

    AVDictionary* options = nullptr;
    const std::string proxy = proxyFor(url);
    if (!proxy.empty()) {
        av_dict_set(&options, "http_proxy", proxy.c_str(), 0);
    }

    startDeadline();
    // A failed open frees the context itself and nulls the pointer.
    const int opened = avformat_open_input(&raw, location.c_str(), nullptr, &options);
    av_dict_free(&options);
    InputContext context(raw);
    if (opened < 0) {
        return nullptr;
    }

    startDeadline();
    const int found = avformat_find_stream_info(context.get(), nullptr);
    if (found < 0) {
        context.reset();
        if (steadyNowNs() > deadlineNs) {
            logger.error("timeout probing media format");
        } else {
            char text[128] = {0};
            av_strerror(found, text, sizeof text);
            logger.error("error probing media format: %s", std::string(text));
        }
        return nullptr;
    }

    lastResult = std::make_shared<SourceInfoLoader>(context.get());
    return lastResult;
}

} // namespace vela
