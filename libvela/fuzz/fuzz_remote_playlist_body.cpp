// The HTTP probe's body reading: bounded read, truncation and entry
// resolution against the playlist URL. The first byte picks the format and
// the base; the rest is the body.
#include "FuzzLogging.h"
#include "M3uPlaylistParser.h"
#include "PlsPlaylistParser.h"
#include "RemotePlaylistReader.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    if (size == 0) {
        return 0;
    }
    static const char* const kBases[] = {"http://host/dir/list", "https://h:8443/", "http://[::1]:80/a/b?c=d",
                                         "http://u:p@host/x/y/z.m3u"};
    const Poco::URI base(kBases[data[0] % 4]);
    std::istringstream body(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    Poco::Logger& logger = Poco::Logger::get("fuzz.probe");
    if (data[0] & 0x80) {
        vela::PlsPlaylistParser parser;
        vela::RemotePlaylistReader::read(body, parser, base, logger);
    } else {
        vela::M3uPlaylistParser parser;
        vela::RemotePlaylistReader::read(body, parser, base, logger);
    }
    return 0;
}
