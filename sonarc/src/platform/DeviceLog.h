#pragma once

#include <Poco/Message.h>

#include <string>

/// Logs `text` on the logger "device" once the root logger exists. Before that
/// the text is queued for standard error (vela::ConsoleWriter): taking any
/// logger earlier would create the root logger, and main could no longer set
/// up its own.
void logDevice(Poco::Message::Priority priority, const std::string& text, const char* file, int line);

#define DEVICE_LOG_ERROR(text) logDevice(Poco::Message::PRIO_ERROR, (text), __FILE__, __LINE__)
#define DEVICE_LOG_WARNING(text) logDevice(Poco::Message::PRIO_WARNING, (text), __FILE__, __LINE__)
