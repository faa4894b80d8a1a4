#pragma once

#include "ObjectBase.h"
#include "ReturnCode.h"
#include "VelaExport.h"

#include <memory>
#include <string>

namespace vela {

class SerialPortImpl;

/// A serial device in raw mode (8 data bits, no parity, one stop bit,
/// 115200 bit/s at first) with any baud rate. Every change re-sends the whole
/// line setting, the baud rate included. One thread at a time.
class VELA_API SerialPort : public ObjectBase {
public:
    /// Bits per second; any positive value may be cast to it.
    enum class BaudRate : int {
        BAUD_9600 = 9600,
        BAUD_19200 = 19200,
        BAUD_38400 = 38400,
        BAUD_57600 = 57600,
        BAUD_115200 = 115200,
        BAUD_230400 = 230400,
    };
    enum class Parity : int { NONE = 0, ODD = 1, EVEN = 2 };
    enum class FlowControl : int { NONE = 0, HARDWARE = 1, SOFTWARE = 2 };

    /// Opens and configures the device; throws std::runtime_error with the
    /// logged text when that fails, leaving nothing open.
    explicit SerialPort(const std::string& devicePath);
    ~SerialPort() override;

    /// E_BADVAL for a rate below 1.
    ReturnCode setBaudRate(BaudRate rate);
    /// Unknown values act as NONE.
    ReturnCode setParity(Parity parity);
    /// Unknown values give E_IO and change nothing.
    ReturnCode setFlowControl(FlowControl flowControl);
    /// Non-blocking: reads return at once. Otherwise a read waits up to
    /// timeoutMs / 100 + 1 tenths of a second (at most 25.5 s) in all, or
    /// returns at once for timeoutMs < 1. As constructed a read waits 1 s.
    ReturnCode setNonBlocking(bool nonBlocking, int timeoutMs);

    /// Discards unread input, writes and waits until sent, for no longer
    /// than the bytes need on the line at the port's settings (start, data,
    /// parity and stop bits at the baud rate) plus 1 s. Returns the bytes
    /// sent by then (what the device still held is discarded and not
    /// counted), or -1 when none were.
    int write(const void* data, unsigned length);
    int write(const std::string& bytes);
    /// Bytes read, fewer than `length` when the line stays quieter than the
    /// read timeout allows.
    int read(void* buffer, unsigned length);
    /// One byte (0..255), or -1 when none came within the read timeout.
    int read();

private:
    std::unique_ptr<SerialPortImpl> impl;
};

} // namespace vela
