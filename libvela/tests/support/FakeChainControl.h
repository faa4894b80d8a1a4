#pragma once

#include "audio/ChainControl.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vela::test {

/// A chain for buffering algorithms: levels and size are set by the test (in
/// microseconds, converted to any unit with truncation) and every control call
/// is journaled as text, e.g. "mode 2", "rate 1 1.00025", "comp 500/1000000",
/// "mask 0", "flush".
class FakeChainControl : public ChainControl {
public:
    long long levelUs = 0;
    long long sizeUs = 0;
    std::vector<std::string> calls;
    /// The ratio of every setAvgCompRate call, unformatted.
    std::vector<double> ratios;
    /// What setTargetDelayMode answers (it is journaled as "delay 1 1980").
    ReturnCode targetDelayResult = ReturnCode::OK;
    /// The decoder's delivered samples that getDecoderCounters reports.
    std::uint32_t samplesDelivered = 0;

    long long getBufferLevel(int unit) const override { return levelUs * unit / 1000000; }
    long long getBufferSize(int unit) const override { return sizeUs * unit / 1000000; }
    ReturnCode setDispatchMode(SilenceFeedMode mode) override {
        calls.push_back("mode " + std::to_string(static_cast<int>(mode)));
        return ReturnCode::OK;
    }
    ReturnCode setAvgCompRate(bool enable, double ratio) override {
        char text[64];
        std::snprintf(text, sizeof text, "rate %d %.5f", enable ? 1 : 0, ratio);
        calls.push_back(text);
        ratios.push_back(ratio);
        return ReturnCode::OK;
    }
    ReturnCode addCompensation(long long amount, int unitsPerSecond) override {
        calls.push_back("comp " + std::to_string(amount) + "/" + std::to_string(unitsPerSecond));
        return ReturnCode::OK;
    }
    ReturnCode setGainMask(double mask) override {
        char text[32];
        std::snprintf(text, sizeof text, "mask %g", mask);
        calls.push_back(text);
        return ReturnCode::OK;
    }
    ReturnCode setTargetDelayMode(bool enable, int ms) override {
        calls.push_back("delay " + std::to_string(enable ? 1 : 0) + " " + std::to_string(ms));
        return targetDelayResult;
    }
    DecoderCounters getDecoderCounters() const override { return DecoderCounters{{0}, {samplesDelivered}}; }
    void flushChain() override { calls.push_back("flush"); }

    /// The calls since the last take, then forgets them.
    std::vector<std::string> take() {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }
};

} // namespace vela::test
