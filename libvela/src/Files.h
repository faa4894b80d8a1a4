#pragma once

#include "VelaExport.h"

#include <string>

namespace vela::Files {

/// The whole content of the file; "" when it cannot be opened. Reports nothing.
VELA_API std::string readWholeFile(const std::string& path);

} // namespace vela::Files
