#include "io/SerialPortImpl.h"

#include "io/Termios2.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vela {

namespace {

// VTIME is a cc_t counting tenths of a second.
constexpr int kMaxReadTimeoutTenths = 255;

std::string errorText(int error) {
    return std::strerror(error);
}

} // namespace

SerialPortImpl::SerialPortImpl(Poco::Logger& logger, const std::string& path)
    : logger(logger),
      fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC)),
      devicePath(path) {
    if (fd < 0) {
        fail(Poco::format("error opening '%s' - '%s'", path, errorText(errno)));
    }
    if (::tcgetattr(fd, &settings) != 0) {
        fail(Poco::format("error getting termios for '%s' - %s", path, errorText(errno)));
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | PARODD | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK);
    settings.c_lflag = 0;
    settings.c_oflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (apply() != ReturnCode::OK) {
        logger.error(Poco::format("error configuring '%s'", path));
        closeAndThrow("error configuring term device");
    }
}

SerialPortImpl::~SerialPortImpl() {
    ::close(fd);
}

void SerialPortImpl::fail(const std::string& text) {
    logger.error(text);
    closeAndThrow(text);
}

void SerialPortImpl::closeAndThrow(const std::string& text) {
    if (fd >= 0) {
        ::close(fd);
    }
    throw std::runtime_error(text);
}

ReturnCode SerialPortImpl::apply() {
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        logger.error(Poco::format("error reconfiguring port. errno=%s", errorText(errno)));
        return ReturnCode::E_IO;
    }
    return setBaudRate(baudRate);
}

ReturnCode SerialPortImpl::setBaudRate(int rate) {
    switch (termios2::setCustomBaudRate(fd, rate)) {
    case termios2::BaudResult::READ_FAILED:
        logger.error(Poco::format("error reading termios2. errno=%s", errorText(errno)));
        return ReturnCode::E_IO;
    case termios2::BaudResult::SET_FAILED:
        logger.error(Poco::format("error setting custom baud rate. errno=%s", errorText(errno)));
        return ReturnCode::E_IO;
    case termios2::BaudResult::OK:
        break;
    }
    baudRate = rate;
    return ReturnCode::OK;
}

ReturnCode SerialPortImpl::setParity(SerialPort::Parity parity) {
    switch (parity) {
    case SerialPort::Parity::ODD:
        settings.c_cflag |= PARENB | PARODD;
        break;
    case SerialPort::Parity::EVEN:
        settings.c_cflag |= PARENB;
        settings.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    default:
        settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        break;
    }
    ReturnCode result = apply();
    if (result != ReturnCode::OK) {
        logger.error(Poco::format("error setting parity to %d", static_cast<int>(parity)));
    }
    return result;
}

ReturnCode SerialPortImpl::setFlowControl(SerialPort::FlowControl flowControl) {
    switch (flowControl) {
    case SerialPort::FlowControl::HARDWARE:
        settings.c_cflag |= CRTSCTS;
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        break;
    case SerialPort::FlowControl::SOFTWARE:
        settings.c_iflag |= IXON | IXOFF | IXANY;
        settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        break;
    case SerialPort::FlowControl::NONE:
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        break;
    default:
        logger.error(Poco::format("unknown flow control option '%?d'", static_cast<int>(flowControl)));
        return ReturnCode::E_IO;
    }
    return apply();
}

ReturnCode SerialPortImpl::setNonBlocking(bool value, int timeoutMs) {
    settings.c_cc[VMIN] = 0;
    if (value || timeoutMs < 1) {
        settings.c_cc[VTIME] = 0;
    } else {
        settings.c_cc[VTIME] = static_cast<cc_t>(std::min(timeoutMs / 100 + 1, kMaxReadTimeoutTenths));
    }
    ReturnCode result = apply();
    if (result == ReturnCode::OK) {
        nonBlocking = value;
    } else {
        logger.error(Poco::format("error setting non-blocking mode to %b", value));
    }
    return result;
}

int SerialPortImpl::write(const void* data, unsigned length) {
    ::tcflush(fd, TCIOFLUSH);
    if (logger.debug()) {
        std::string message = Poco::format("writing (len=%d):\n", static_cast<int>(length));
        Poco::Logger::formatDump(message, data, length);
        logger.debug(message);
    }
    const ssize_t written = ::write(fd, data, length);
    if (written != static_cast<ssize_t>(length)) {
        const int error = errno;
        logger.error(Poco::format("error writing. expected=%d, written=%d, errno=%d", static_cast<int>(length),
                                  static_cast<int>(written), error));
    }
    ::tcdrain(fd);
    return static_cast<int>(written);
}

int SerialPortImpl::read(void* buffer, unsigned length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    unsigned count = 0;
    while (count < length && ::read(fd, bytes + count, 1) == 1) {
        ++count;
    }
    if (count < length && !nonBlocking) {
        logger.error(
            Poco::format("error reading. expected=%d read=%d", static_cast<int>(length), static_cast<int>(count)));
    }
    return static_cast<int>(count);
}

int SerialPortImpl::read() {
    unsigned char byte = 0;
    if (::read(fd, &byte, 1) == 1) {
        return byte;
    }
    if (!nonBlocking) {
        logger.error(Poco::format("error reading. expected=%d read=%d", 1, 0));
    }
    return -1;
}

} // namespace vela
