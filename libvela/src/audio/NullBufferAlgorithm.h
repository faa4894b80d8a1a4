#pragma once

#include "VelaExport.h"
#include "audio/BufferingAlgorithm.h"

namespace vela {

/// The algorithm of a source that needs no buffering policy (a local file):
/// it never steers the chain, so the playback thread pumps packets as fast as
/// the chain takes them and the chain never switches into a refill mode.
class VELA_API NullBufferAlgorithm : public BufferingAlgorithm {
public:
    NullBufferAlgorithm();
    ~NullBufferAlgorithm() override;

    void onPacketWritten() override;
    void onTimerEvent(unsigned long long elapsedMs) override;
    void onDrain() override;
    void readChainInfo() override;
};

} // namespace vela
