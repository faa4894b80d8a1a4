#pragma once

#include "VelaExport.h"

#include <Poco/Formatter.h>

#include <string>

namespace vela {

/// The system's log line:
///   "2026/01/02 03:04:05.000006  f:   42 (I) [websocket]  hello"
/// local time with microseconds, source file (its last 17 characters after
/// "..." when longer than 20, "n/a" when unknown), line in at least five
/// places, priority letter, logger name and text. No line end is added.
/// Stateless; any thread may call format().
class VELA_API LogFormatter : public Poco::Formatter {
public:
    LogFormatter() = default;

    /// Replaces `text` with the line for `message`.
    void format(const Poco::Message& message, std::string& text) override;

protected:
    ~LogFormatter() override;
};

} // namespace vela
