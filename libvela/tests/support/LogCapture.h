#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vela::test {

/// One recorded log message.
struct LogRecord {
    Poco::Message::Priority priority;
    std::string logger;
    std::string text;
    /// When it was logged: a test that polls the log sees it later, by as
    /// long as a busy machine holds the polling thread off.
    std::chrono::steady_clock::time_point at;
};

/// Records every message of every logger (existing and new) while it lives,
/// at TRACE level, so tests can assert exact texts. Restores the root
/// logger's channel and level when destroyed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    /// Texts of the records of one logger ("" = every logger).
    std::vector<std::string> texts(const std::string& logger = "") const;
    /// How many records contain `fragment` (optionally only of one priority).
    int count(const std::string& fragment, int priority = 0) const;
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    /// When each record containing `fragment` was logged, in order.
    std::vector<std::chrono::steady_clock::time_point> times(const std::string& fragment) const;
    void clear();
    /// Everything recorded, one line per record, for failure messages.
    std::string dump() const;

private:
    class Recorder;
    Poco::AutoPtr<Recorder> recorder;
    Poco::AutoPtr<Poco::Channel> previousChannel;
    int previousLevel;
};

} // namespace vela::test
