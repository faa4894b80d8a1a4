#include "audio/SdpGenerator.h"

#include "Exception.h"

#include <Poco/URI.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace vela {

namespace {

// Decimal text to int: leading white space and a sign accepted, the whole
// text consumed, the value within int's range.
bool toInt(const std::string& text, int* value) {
    const int savedErrno = errno;
    errno = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, 10);
    const bool overflow = errno == ERANGE;
    errno = savedErrno;
    if (end == begin || overflow || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

int convertParameter(const std::string& text, const char* key) {
    int value = 0;
    if (!toInt(text, &value)) {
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
