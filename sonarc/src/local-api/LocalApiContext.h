#pragma once

#include "player/ChannelList.h"

#include <atomic>
#include <memory>
#include <string>

/// What the local API's handlers share: the system version, main's holder of
/// the channel list, and whether the server is stopping (a body still being
/// read is then abandoned).
struct LocalApiContext {
    std::string systemVersion;
    const std::unique_ptr<ChannelList>* channelList = nullptr;
    std::atomic<bool> stopping{false};
};
