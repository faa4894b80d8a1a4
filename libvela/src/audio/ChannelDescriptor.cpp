#include "audio/ChannelDescriptor.h"

#include "LibraryLogger.h"

#include <Poco/Logger.h>

#include <limits>

namespace vela {

namespace {

struct ChannelDescriptor {
    ChannelId id;
    std::uint64_t avChannel;
    const char* name;
};

// Lookups scan in this order and take the first match. "front_left" and
// "front_right" are also FFmpeg's channel names, which the channel split uses
// as filter labels. Constant-initialised, so lookups work from other units'
// static initialisers too.
constexpr ChannelDescriptor kChannels[] = {
    {ChannelId::FRONT_LEFT, 0x1, "front_left"},
    {ChannelId::FRONT_RIGHT, 0x2, "front_right"},
    {ChannelId::ALL, std::numeric_limits<std::uint64_t>::max(), "all"},
    {ChannelId::NONE, 0, ""},
};

const ChannelDescriptor* findByName(const std::string& name) {
    for (const auto& row : kChannels) {
        if (row.name == name) {
            return &row;
        }
    }
    Poco::Logger& logger = libraryLogger();
    poco_error_f1(logger, "Unable to lookup channel layout for ChannelName=%s", name);
    return nullptr;
}

} // namespace

std::string getChannelName(ChannelId id) {
    for (const auto& row : kChannels) {
        if (row.id == id) {
            return row.name;
        }
    }
    Poco::Logger& logger = libraryLogger();
    poco_error_f1(logger, "Unable to lookup channel name for ChannelId=%d", static_cast<int>(id));
    return "UNKNOWN";
}

ChannelId getIdFromChannelName(const std::string& name) {
    const ChannelDescriptor* row = findByName(name);
    return row != nullptr ? row->id : ChannelId::NONE;
}

std::uint64_t getAvChannel(const std::string& name) {
    const ChannelDescriptor* row = findByName(name);
    return row != nullptr ? row->avChannel : 0;
}

} // namespace vela
