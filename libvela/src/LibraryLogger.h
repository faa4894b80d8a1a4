#pragma once

namespace Poco {
class Logger;
}

namespace vela {

/// The logger "vela", for messages of code that has no object of its own.
/// Fetch it only when there is something to log: the library's logging set-up
/// refuses to run once any logger exists, so nothing may create one at load time.
Poco::Logger& libraryLogger();

} // namespace vela
