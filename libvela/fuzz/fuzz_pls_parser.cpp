// PLS text in both modes: a stream without base and a remote body.
#include "FuzzLogging.h"
#include "PlaylistEntryResolver.h"
#include "PlsPlaylistParser.h"

#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // One parser for both, as the entry table outlives a parse.
    vela::PlsPlaylistParser parser;
    {
        std::istringstream in(text);
        parser.parse(in);
    }
    {
        std::istringstream in(text);
        parser.parseRemote(in, Poco::URI("https://host/a/b/list.pls"));
    }
    if (size <= 8192) {
        vela::PlaylistEntryResolver::local("/music/", vela::PlaylistEntryResolver::RelativeWithoutBase::AS_WRITTEN)
            .resolve(text);
    }
    return 0;
}
