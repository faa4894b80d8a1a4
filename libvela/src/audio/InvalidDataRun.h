#pragma once

#include "ErrorRepeatCounter.h"

#include <cstdint>
#include <string>

namespace Poco {
class Logger;
}

namespace vela {

/// Invalid data from a demuxer (AVERROR_INVALIDDATA) or a packet a decoder
/// refuses (whatever its code): a damaged block is skipped so that playback
/// goes on, but a run of 100 invalid packets, or 1 MiB without a good one,
/// still fails the read. One thread.
class InvalidDataRun {
public:
    static constexpr int MAX_PACKETS = 100;
    static constexpr std::int64_t MAX_BYTES = 1024 * 1024;

    /// Counts one skipped packet of `bytes` (0 when unknown) and logs it on
    /// `logger` through a repeat counter. True while reading may go on.
    bool skip(Poco::Logger& logger, std::int64_t bytes, const std::string& errorText);
    /// A good packet ends the run.
    void reset() noexcept {
        packets = 0;
        skippedBytes = 0;
    }

private:
    int packets = 0;
    std::int64_t skippedBytes = 0;
    ErrorRepeatCounter repeats;
};

} // namespace vela
