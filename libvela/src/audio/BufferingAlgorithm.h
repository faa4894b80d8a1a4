#pragma once

#include "ObjectBase.h"
#include "VelaExport.h"

#include <atomic>
#include <memory>

namespace vela {

class ChainControl;

/// Decides, packet by packet, how a decoder chain plays what it buffers. A
/// playback thread binds it to one chain for good and calls it on its pump
/// thread; onTimerEvent comes from the owner's thread.
class VELA_API BufferingAlgorithm : public ObjectBase {
public:
    BufferingAlgorithm();
    ~BufferingAlgorithm() override;

    /// After each packet written into the chain (pump thread).
    virtual void onPacketWritten() = 0;
    /// Milliseconds since the playback thread was created (any thread).
    virtual void onTimerEvent(unsigned long long elapsedMs) = 0;
    /// Once the input has ended or a drain was forced, before the chain drains
    /// (pump thread).
    virtual void onDrain() = 0;
    /// Once, when bound; does nothing here.
    virtual void readChainInfo();

    /// Binds the algorithm to `chain` and runs readChainInfo (whose exceptions
    /// pass; the algorithm stays bound). Throws InvalidStateException
    /// "algorithm is already bound to a chain" when bound before.
    void bindChain(const std::shared_ptr<ChainControl>& chain);

protected:
    /// The bound chain; null before binding. The algorithms steer it without
    /// looking at its answers: the next evaluation corrects again.
    ChainControl* chain() const noexcept { return boundChain.get(); }

private:
    std::atomic<bool> bound{false};
    std::shared_ptr<ChainControl> boundChain;
};

} // namespace vela
