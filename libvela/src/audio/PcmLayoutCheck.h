#pragma once

namespace Poco {
class Logger;
}

namespace vela {

class FrameFormat;

/// The layout check of the blocks that hand raw PCM in and out: mono with one
/// channel or stereo with two. Otherwise logs ERROR and throws
/// InvalidArgumentsException.
void checkPcmLayout(const FrameFormat& format, Poco::Logger& logger);

} // namespace vela
