// M3U text from anywhere (USB sticks, web servers): as a stream without
// base, as a remote body, and as one entry of a playlist file.
#include "FuzzLogging.h"
#include "M3uPlaylistParser.h"
#include "PlaylistEntryResolver.h"

#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    vela::M3uPlaylistParser parser;
    {
        std::istringstream in(text);
        parser.parse(in);
    }
    {
        std::istringstream in(text);
        parser.parseRemote(in, Poco::URI("http://host:8000/dir/list.m3u?k=v"));
    }
    if (size <= 8192) {
        vela::PlaylistEntryResolver::local("/music/lists/",
                                           vela::PlaylistEntryResolver::RelativeWithoutBase::AGAINST_CURRENT_DIRECTORY)
            .resolve(text);
    }
    return 0;
}
