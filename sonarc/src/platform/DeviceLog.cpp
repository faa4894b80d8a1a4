#include "platform/DeviceLog.h"

#include <Poco/Logger.h>

#include <unistd.h>

void logDevice(Poco::Message::Priority priority, const std::string& text, const char* file, int line) {
    if (Poco::Logger::has(Poco::Logger::ROOT).isNull()) {
        const std::string lineText = text + "\n";
        // One write, so lines of concurrent callers do not interleave.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, lineText.data(), lineText.size());
        return;
    }
    Poco::Logger& logger = Poco::Logger::get("device");
    if (logger.is(priority)) {
        logger.log(Poco::Message("device", text, priority, file, line));
    }
}
