#pragma once

#include "FsUtil.h"
#include "VelaExport.h"

#include <string>

namespace vela::Files {

/// The whole content of a regular file; "" when it cannot be opened or
/// read, is no regular file, holds more than `maxBytes` or its content
/// cannot have the memory. Reports nothing.
VELA_API std::string readWholeFile(const std::string& path, std::size_t maxBytes = FsUtil::DEFAULT_MAX_FILE_BYTES);

} // namespace vela::Files
