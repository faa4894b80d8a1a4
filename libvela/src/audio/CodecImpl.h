#pragma once

#include <string>

// Small FFmpeg helpers shared by the codec and stream components (internal).
namespace vela::codec {

/// FFmpeg's text for an error code (av_strerror into 128 bytes).
std::string avErrorText(int error);

} // namespace vela::codec
