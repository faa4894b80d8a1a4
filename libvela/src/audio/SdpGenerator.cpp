#include "audio/SdpGenerator.h"

#include "Exception.h"
#include "NumberConversion.h"

#include <Poco/URI.h>

#include <cstdint>
#include <map>
#include <string>

namespace vela {

namespace {

int convertParameter(const std::string& text, const char* key) {
    int value = 0;
    if (!toInteger<int>(text, &value)) {
        throw InvalidArgumentsException(std::string("failed to convert '") + key + "'");
    }
    return value;
}

} // namespace

std::string SdpGenerator::forUrl(const std::string& url) {
    const Poco::URI uri(url);
    if (uri.getScheme() != "rtp") {
        throw InvalidArgumentsException("scheme is not RTP");
    }

    std::map<std::string, std::string> params;
    for (const auto& [key, value] : uri.getQueryParameters()) {
        if (!params.emplace(key, value).second) {
            throw InvalidArgumentsException("parameter '" + key + "' is duplicated");
        }
    }

    const int rate = convertParameter(params.at("rate"), "rate");
    const int channels = convertParameter(params.at("channels"), "channels");
    const std::string& format = params.at("format");
    std::string encoding;
    if (format == "mulaw") {
        encoding = "PCMU";
    } else if (format == "alaw") {
        encoding = "PCMA";
    } else {
        throw InvalidArgumentsException("Unsupported format: '" + format + "'");
    }
    // rate × channels × 8 / 1000 in 64 bits: no overflow for any query value.
    const std::int64_t bandwidthKbps = static_cast<std::int64_t>(rate) * channels / 125;
    const auto pt = params.find("pt");
    const int payloadType = pt == params.end() ? 97 : convertParameter(pt->second, "pt");

    const std::string& host = uri.getHost();
    std::string sdp;
    sdp += "v=0\r\n";
    sdp += "o=- 0 0 IN IP4 " + host + "\r\n";
    sdp += "s=Korvel Components Lib SDP\r\n";
    sdp += "c=IN IP4 " + host + "\r\n";
    sdp += "t=0 0\r\n";
    sdp += "a=tool:vela-lib gen1\r\n";
    sdp += "m=audio " + std::to_string(static_cast<unsigned>(uri.getPort())) + " RTP/AVP " +
           std::to_string(payloadType) + "\r\n";
    sdp += "b=AS:" + std::to_string(bandwidthKbps) + "\r\n";
    sdp += "a=rtpmap:" + std::to_string(payloadType) + " " + encoding + "/" + std::to_string(rate) +
           "/" + std::to_string(channels) + "\r\n";
    return sdp;
}

} // namespace vela
