// rtp:// URLs turned into SDP text.
#include "FuzzLogging.h"
#include "audio/SdpGenerator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string sdp;
    try {
        sdp = vela::SdpGenerator::forUrl(url);
    } catch (const std::exception&) {
        return 0;
    }
    // Whatever the URL holds, the text has its nine lines and no more.
    if (std::count(sdp.begin(), sdp.end(), '\n') != 9 || std::count(sdp.begin(), sdp.end(), '\r') != 9)
        __builtin_trap();
    return 0;
}
