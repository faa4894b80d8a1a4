/*
 * Builds one text line from a log message: the time is converted to local time and stamped, then
 * joined with the shortened source file, line, priority letter, logger name and text.
 */
#include "LogFormatter.h"

#include <Poco/DateTime.h>
#include <Poco/Format.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Message.h>

namespace vela {

namespace {

constexpr std::string::size_type kMaxFileNameLength = 20;

std::string fileName(const char* sourceFile) {
    if (sourceFile == nullptr)
        return "n/a";
    std::string name(sourceFile);
    // The dots count towards the limit: a 24-character name loses its first 7, and "..." plus the
    // last 17 makes 20.
    if (name.size() > kMaxFileNameLength) {
        name = "..." + name.substr(name.size() - (kMaxFileNameLength - 3));
    }
    return name;
}

const char* priorityLetter(Poco::Message::Priority priority) {
    switch (priority) {
    case Poco::Message::PRIO_FATAL:
        return "F";
    case Poco::Message::PRIO_CRITICAL:
        return "C";
    case Poco::Message::PRIO_ERROR:
        return "E";
    case Poco::Message::PRIO_WARNING:
        return "W";
    case Poco::Message::PRIO_NOTICE:
        return "N";
    case Poco::Message::PRIO_INFORMATION:
        return "I";
    case Poco::Message::PRIO_DEBUG:
        return "D";
    case Poco::Message::PRIO_TRACE:
        return "T";
    }
    // Covers a priority number outside Poco's eight levels.
    return "?";
}

} // namespace

LogFormatter::~LogFormatter() = default;

void LogFormatter::format(const Poco::Message& message, std::string& text) {
    const Poco::LocalDateTime time{Poco::DateTime(message.getTime())};
    // Poco keeps milliseconds and microseconds apart, so they are joined here: 12 ms and 345 µs
    // become 12345, printed as 012345.
    const std::string stamp =
        Poco::format("%d/%02d/%02d %02d:%02d:%02d.%06d ", time.year(), time.month(), time.day(), time.hour(),
                     time.minute(), time.second(), time.millisecond() * 1000 + time.microsecond());
    text = Poco::format("%s %s:%5d (%s) [%s]  %s", stamp, fileName(message.getSourceFile()), message.getSourceLine(),
                        std::string(priorityLetter(message.getPriority())), message.getSource(), message.getText());
}

} // namespace vela
