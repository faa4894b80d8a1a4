#pragma once

#include "ReturnCode.h"

namespace Poco {
class Logger;
}

namespace vela {

/// The result of a packet read from what the sink answered, as every packet
/// input reports it: OK passes; E_WOULDBLOCK and any other refusal (E_BADSTATE
/// from then on) are logged, and the packet is lost.
ReturnCode deliveryResult(Poco::Logger& log, const ReturnCode& written);

} // namespace vela
