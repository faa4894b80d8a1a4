/*
 * Binds an algorithm to one chain for good. The atomic exchange lets a single caller through even
 * when two race; later ones throw before touching the chain.
 */
#include "audio/BufferingAlgorithm.h"

#include "Exception.h"
#include "audio/ChainControl.h"

namespace vela {

BufferingAlgorithm::BufferingAlgorithm() : ObjectBase("algo") {}

BufferingAlgorithm::~BufferingAlgorithm() = default;

void BufferingAlgorithm::readChainInfo() {}

void BufferingAlgorithm::bindChain(const std::shared_ptr<ChainControl>& chainToBind) {
    if (bound.exchange(true)) {
        throw InvalidStateException("algorithm is already bound to a chain");
    }
    // Stored before the hook runs, so an override of readChainInfo can already use chain().
    boundChain = chainToBind;
    readChainInfo();
}

} // namespace vela
