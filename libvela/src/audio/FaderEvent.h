#pragma once

#include <functional>

namespace vela {

/// What a fader reports to its callback, on the writer's thread.
enum class FaderEvent : int {
    STARTED = 0,   ///< the fader reached its start and applied its first ramped level
    COMPLETED = 1, ///< the fader passed its end and applied the target gain
};

using FaderCallback = std::function<void(FaderEvent)>;

} // namespace vela
