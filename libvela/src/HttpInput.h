#pragma once

#include "VelaExport.h"

#include <chrono>
#include <cstddef>

namespace vela {

/// The bytes of one response as its readers see them: each read waits for
/// the peer at most until the deadline it is given.
class VELA_API HttpInput {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~HttpInput() = default;

    /// One byte (0..255), or -1 at the end of the stream. Throws
    /// Poco::TimeoutException when none has come by `deadline`.
    virtual int get(Clock::time_point deadline) = 0;
    /// Up to `length` bytes, 0 at the end of the stream; the same timeout.
    virtual int read(char* buffer, std::size_t length, Clock::time_point deadline) = 0;
    /// Whether bytes wait to be read now.
    virtual bool pending() = 0;
};

} // namespace vela
