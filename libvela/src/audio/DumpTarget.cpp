/*
 * Writes text records as they are to a file or standard output, and builds such records with
 * printf formatting in two passes, one to measure and one to fill.
 */
#include "audio/DumpTarget.h"

#include "Exception.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <vector>

namespace vela {

DumpTarget::DumpTarget(const std::string& path, Poco::Logger& logger) : isStdout(path == ":stdout") {
    if (isStdout) {
        return;
    }
    file.open(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        const std::string text = Poco::format("cannot open dump file '%s'", path);
        logger.error(text);
        throw InputOutputException(text);
    }
}

void DumpTarget::write(const std::string& record) {
    std::ostream& out = isStdout ? std::cout : file;
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
    // Clears the error flags, since a stream with them set would refuse later records too.
    out.clear();
}

std::string formatRecord(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // A formatting error gives a negative length and thus an empty string.
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
    return text;
}

} // namespace vela
