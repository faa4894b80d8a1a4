#pragma once

#include <cstdint>

namespace vela {

/// The busy-state guard of every sink.
enum class SinkState : std::int32_t {
    IDLE = 0,    ///< nobody is inside the sink
    BUSY = 1,    ///< exactly one thread is inside a guarded operation
    STOPPED = 2, ///< drained or flushed: takes no more data, for good
};

} // namespace vela
