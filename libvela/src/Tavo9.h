#pragma once

#include "VelaExport.h"

#include <string>

/// Readers of the device image's information files. Each call opens, reads and
/// closes its file; "" is the only sign of failure (nothing is logged or thrown).
namespace vela::Tavo9 {

/// The system version file's content without leading and trailing ASCII white space.
VELA_API std::string readFwVersion();
/// The member "registrationId" of the device configuration as text (numbers
/// and booleans converted); "" when the file, the object or the member is missing.
VELA_API std::string readRegId();

/// Folder under which the fixed device paths are read (default "/"); process-wide,
/// set by the application's device layer or by tests.
VELA_API void setDeviceRoot(const std::string& folder);
VELA_API std::string getDeviceRoot();

} // namespace vela::Tavo9
