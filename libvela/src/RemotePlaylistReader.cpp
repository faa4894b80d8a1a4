#include "RemotePlaylistReader.h"

#include "M3uPlaylistParser.h"
#include "PlaylistParser.h"
#include "PlsPlaylistParser.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <algorithm>
#include <istream>
#include <sstream>
#include <string>

namespace vela {

namespace {

// Up to `limit` bytes straight from the buffer: unlike the stream's own
// reads, this lets the network library's exceptions through.
std::string readAtMost(std::istream& body, std::size_t limit) {
    std::string text;
    std::streambuf* buffer = body.rdbuf();
    if (buffer == nullptr) {
        return text;
    }
    char chunk[8192];
    while (text.size() < limit) {
        const std::size_t wanted = std::min(sizeof chunk, limit - text.size());
        const std::streamsize got = buffer->sgetn(chunk, static_cast<std::streamsize>(wanted));
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

std::unique_ptr<Playlist> RemotePlaylistReader::read(std::istream& body, PlaylistParser& parser,
                                                     const Poco::URI& playlistUri, Poco::Logger& logger) {
    // One byte past the cap tells a body of exactly the cap from a longer one.
    std::string text = readAtMost(body, kMaxBodyBytes + 1);
    if (text.size() > kMaxBodyBytes) {
        const auto lastLineFeed = text.rfind('\n', kMaxBodyBytes - 1);
        text.resize(lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
        logger.warning("playlist body truncated at %d bytes", static_cast<int>(kMaxBodyBytes));
    }
    std::istringstream in(std::move(text));
    if (auto* m3u = dynamic_cast<M3uPlaylistParser*>(&parser)) {
        return m3u->parseRemote(in, playlistUri);
    }
    if (auto* pls = dynamic_cast<PlsPlaylistParser*>(&parser)) {
        return pls->parseRemote(in, playlistUri);
    }
    return parser.parse(in);
}

} // namespace vela
