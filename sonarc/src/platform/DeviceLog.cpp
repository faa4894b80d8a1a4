#include "platform/DeviceLog.h"

#include "ConsoleWriter.h"

#include <Poco/Logger.h>

void logDevice(Poco::Message::Priority priority, const std::string& text, const char* file, int line) {
    if (Poco::Logger::has(Poco::Logger::ROOT).isNull()) {
        // Queued whole: start-up never waits on an error output nobody reads.
        vela::ConsoleWriter::standardError().print(text);
        return;
    }
    Poco::Logger& logger = Poco::Logger::get("device");
    if (logger.is(priority)) {
        logger.log(Poco::Message("device", text, priority, file, line));
    }
}
