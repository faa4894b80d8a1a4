/*
 * Looks the logger up by name, creating it if missing.
 */
#include "LibraryLogger.h"

#include <Poco/Logger.h>

namespace vela {

Poco::Logger& libraryLogger() {
    return Poco::Logger::get("vela");
}

} // namespace vela
