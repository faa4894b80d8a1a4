#pragma once

// termios2 (arbitrary baud rates) needs <asm/termbits.h>, which cannot share a
// translation unit with <termios.h>: these calls live in a unit of their own.

namespace vela::termios2 {

enum class BaudResult { OK, READ_FAILED, SET_FAILED };

/// Sets both speeds of the line to `rate` through BOTHER and reads them back;
/// errno tells why on failure.
BaudResult setCustomBaudRate(int fd, int rate);

struct LineSpeed {
    bool customRate; ///< BOTHER set
    unsigned inputSpeed;
    unsigned outputSpeed;
};

/// The line's speeds as termios2 reports them; false on failure.
bool readLineSpeed(int fd, LineSpeed* speed);

} // namespace vela::termios2
