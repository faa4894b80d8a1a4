#pragma once

#include "common/Trigger.h"

#include <Poco/Timestamp.h>

#include <cstdint>
#include <functional>

/// Builds the context of each evaluation pass and tells wall-clock jumps
/// (the UTC clock moved against the steady clock) from changes of the local
/// offset alone (daylight saving, a new zone).
class PassClock {
public:
    struct Clocks {
        std::function<std::int64_t()> steadyMicroseconds;
        std::function<Poco::Timestamp()> utcNow;
    };
    /// The system's steady and UTC clocks.
    static Clocks systemClocks();

    explicit PassClock(Clocks clocks = systemClocks());

    /// The context of the next pass, compared with the previous one.
    TriggerContext nextPass();

private:
    Clocks clocks;
    std::int64_t lastSteady;
    Poco::Timestamp lastUtc;
    int lastOffset;
};
