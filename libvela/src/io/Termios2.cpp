/*
 * Reads and sets a line's speeds through the kernel's termios2 ioctls. Setting starts from the
 * current settings, so flags other than the speed selection stay as they were.
 */
#include "io/Termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vela::termios2 {

BaudResult setCustomBaudRate(int fd, int rate) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        return BaudResult::READ_FAILED;
    }
    // The speed selector is a multi-bit field, cleared before BOTHER goes in; BOTHER makes the
    // kernel take the numeric speeds set below.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    settings.c_cflag |= BOTHER;
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    if (::ioctl(fd, TCSETS2, &settings) != 0 || ::ioctl(fd, TCGETS2, &settings) != 0) {
        return BaudResult::SET_FAILED;
    }
    return BaudResult::OK;
}

bool readLineSpeed(int fd, LineSpeed* speed) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    speed->customRate = (settings.c_cflag & CBAUD) == BOTHER;
    speed->inputSpeed = settings.c_ispeed;
    speed->outputSpeed = settings.c_ospeed;
    return true;
}

} // namespace vela::termios2
