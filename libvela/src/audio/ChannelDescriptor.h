#pragma once

#include "VelaExport.h"

#include <cstdint>
#include <string>

namespace vela {

/// One channel of a stereo stream, both channels, or none.
enum class ChannelId : int {
    FRONT_LEFT = 0,
    FRONT_RIGHT = 1,
    ALL = 2,
    NONE = 3,
};

/// The channel's name ("front_left", "front_right", "all"; "" for NONE).
/// A value outside the table gives "UNKNOWN" and one ERROR line on "vela".
VELA_API std::string getChannelName(ChannelId id);

/// The id of a name (exact, case-sensitive). An unknown name gives NONE and one
/// ERROR line on "vela"; "" gives NONE silently.
VELA_API ChannelId getIdFromChannelName(const std::string& name);

/// The FFmpeg channel mask of a name ("all": every bit). An unknown name gives
/// 0 and one ERROR line on "vela"; "" gives 0 silently.
VELA_API std::uint64_t getAvChannel(const std::string& name);

} // namespace vela
