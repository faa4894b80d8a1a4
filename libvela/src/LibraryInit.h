#pragma once

#include "VelaExport.h"

#include <Poco/Message.h>

#include <string>

namespace vela {

/// The library's own level scale, most verbose first. Converts to a log
/// priority as TRACE 8, DEBUG 7, INFO 6, NOTICE 5, WARNING 4, ERROR 3 and both
/// CRITICAL and FATAL 1; any other value gives 6 (information).
enum class LogPriority : int {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    NOTICE = 3,
    WARNING = 4,
    ERROR = 5,
    CRITICAL = 6,
    FATAL = 7,
};

// Call these once at program start, before other threads log.

/// Registers the "https" and "http" session makers with the network
/// library's default session factory. TLS itself is initialised by the program.
VELA_API void initializeCoreLib();

/// Registers FFmpeg's devices (such as "alsa") and initialises its network
/// layer. FFmpeg's and libasound's messages go on to standard error in their
/// own forms (and FFmpeg's levels), through ConsoleWriter::standardError(): no
/// thread that calls either ever waits on that output.
VELA_API void initializeAudioLib();

/// Routes all logging, in the system's line format, to a file rotated at
/// `rotation` bytes into numbered archives ("<path>.0" newest), keeping at
/// most `purgeCount` of them, gzipped when `compress`. Sets the root logger's
/// level and FFmpeg's (48 for priority 7, 56 for 8, else 16); FFmpeg's
/// messages do not go to this log (see initializeAudioLib).
/// Must run before any logger is fetched: throws Poco::ExistsException when
/// the root logger exists, and the file channel's exceptions when `path`
/// cannot be opened.
VELA_API void initializeLogger(const std::string& path, Poco::Message::Priority priority, unsigned rotation,
                               unsigned purgeCount, bool compress);
VELA_API void initializeLogger(const std::string& path, LogPriority priority, unsigned rotation, unsigned purgeCount,
                               bool compress);

/// As initializeLogger, to a remote syslog server at `address` ("host" or
/// "host:port"; UDP, facility user) with `name` as the application name.
/// Nothing is sent until the first message.
VELA_API void initializeSyslogLogger(const std::string& address, Poco::Message::Priority priority, std::string name);
VELA_API void initializeSyslogLogger(const std::string& address, LogPriority priority, std::string name);

/// The priority of a level name, any case: TRACE 8, DEBUG 7, INFO 6, NOTICE 5,
/// WARNING 4, ERROR 3, FATAL 1; any other text gives 6. Never fails.
VELA_API int logPriorityFromString(const std::string& text);

} // namespace vela
