#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace vela::loop {

/// What a LOOP request carries: the capture device and its parameters.
struct InputConfig {
    std::string device;
    int sampleRate = 0;
    int bufferSize = 0;             ///< frames; 0 = ALSA's default
    int periodSize = 0;             ///< frames; 0 = ALSA's default
    bool forceBufferConfig = false; ///< carried along; nothing reads it
    int dispatchSize = 0;           ///< samples per frame the FIFO dispatches; 0 = its default
    int fifoDelay = 0;              ///< target FIFO level, frames of the input rate
};

enum class LoopMode : int { SETTLING = 0, STEADY = 1, RECOVERY = 2, SILENT = 3 };

/// Statistics of the interval in progress. Times are steady-clock ms.
struct LoopStats {
    LoopMode mode = LoopMode::SILENT;
    std::int64_t samplesIn = 0;
    std::int64_t totalComp = 0;
    int avgDelay = 0;
    int levelMax = INT_MIN;
    std::int64_t levelMaxMs = 0;
    int levelMin = INT_MAX;
    std::int64_t levelMinMs = 0;
    int xrunsIn = 0;
    std::int64_t firstXrunIn = 0;
    int resamplerDelay = 0;
    std::int64_t samplesOut = 0;
    int xrunsOut = 0;
    std::int64_t firstXrunOutMs = 0;
};

} // namespace vela::loop
