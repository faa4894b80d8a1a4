#pragma once

#include "ReturnCode.h"
#include "io/SerialPort.h"

#include <termios.h>

#include <chrono>
#include <string>

namespace Poco {
class Logger;
}

namespace vela {

class SerialPortImpl {
public:
    /// How long one write call may take beyond the time its bytes need on
    /// the line.
    static constexpr std::chrono::milliseconds kWriteTimeout{1000};

    /// Throws std::runtime_error, with nothing left open.
    SerialPortImpl(Poco::Logger& logger, const std::string& devicePath,
                   std::chrono::milliseconds writeTimeout = kWriteTimeout);
    ~SerialPortImpl();

    SerialPortImpl(const SerialPortImpl&) = delete;
    SerialPortImpl& operator=(const SerialPortImpl&) = delete;

    ReturnCode setBaudRate(int rate);
    ReturnCode setParity(SerialPort::Parity parity);
    ReturnCode setFlowControl(SerialPort::FlowControl flowControl);
    ReturnCode setNonBlocking(bool nonBlocking, int timeoutMs);
    int write(const void* data, unsigned length);
    int read(void* buffer, unsigned length);
    int read();

private:
    using Clock = std::chrono::steady_clock;

    /// Sends `settings`, then the baud rate (a plain tcsetattr resets a custom rate).
    ReturnCode apply();
    /// Reads what comes within the read timeout, at most `length` bytes.
    unsigned readWithin(unsigned char* bytes, unsigned length);
    /// Waits until the device is ready for `events`; false when `deadline`
    /// passed first or the line hung up.
    bool waitFor(short events, Clock::time_point deadline);
    /// How long `length` characters take on the line at the current
    /// settings: a start bit, the data bits, any parity bit and the stop bits
    /// each, at the baud rate.
    std::chrono::microseconds lineTime(unsigned length) const;
    /// Waits, until `deadline`, for the driver to send what was written;
    /// discards what it still holds then and returns how many bytes that was.
    unsigned drain(Clock::time_point deadline);
    /// Logs `text` and throws it as closeAndThrow does.
    [[noreturn]] void fail(const std::string& text);
    /// Closes the device (the destructor will not run) and throws `text`.
    [[noreturn]] void closeAndThrow(const std::string& text);

    Poco::Logger& logger;
    int fd;
    std::string devicePath;
    struct termios settings {};
    bool nonBlocking = false;
    int baudRate = 115200;
    /// The whole wait of one read call.
    std::chrono::milliseconds readTimeout{1000};
    /// What one write call may wait beyond its bytes' time on the line.
    std::chrono::milliseconds writeTimeout;
};

} // namespace vela
