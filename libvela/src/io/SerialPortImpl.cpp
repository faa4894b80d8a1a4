/*
 * Drives a serial device through a non-blocking descriptor, with poll and steady-clock deadlines
 * doing the waiting. The constructor opens the device and sets up the line; the parity, flow
 * control and timeout setters then edit the cached settings and send them whole through apply(),
 * which also restores the baud rate. A write computes its deadline from those settings, hands
 * bytes to the driver and drains them, while both read calls share readWithin() and the timeout
 * kept by setNonBlocking(). Nothing here locks, so calls on one object must not overlap.
 */
#include "io/SerialPortImpl.h"

#include "io/Termios2.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vela {

namespace {

// VTIME is a cc_t counting tenths of a second.
constexpr int kMaxReadTimeoutTenths = 255;
// How often a write looks whether the driver has sent its bytes.
constexpr std::chrono::milliseconds kDrainPoll(10);

std::string errorText(int error) {
    return std::strerror(error);
}

} // namespace

SerialPortImpl::SerialPortImpl(Poco::Logger& logger, const std::string& path, std::chrono::milliseconds writeTimeout)
    : logger(logger),
      fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC)),
      devicePath(path),
      writeTimeout(writeTimeout) {
    if (fd < 0) {
        fail(Poco::format("error opening '%s' - '%s'", path, errorText(errno)));
    }
    if (::tcgetattr(fd, &settings) != 0) {
        fail(Poco::format("error getting termios for '%s' - %s", path, errorText(errno)));
    }
    // Reads and writes wait in poll, under a deadline of their own.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail(Poco::format("error configuring '%s' - %s", path, errorText(errno)));
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | PARODD | CSTOPB | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK);
    // Zero turns off line editing, echo, signal characters and, in the next line, output
    // translation such as newline conversion.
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
    // fd is negative when open itself failed, and then there is nothing to close.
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
    if (rate <= 0) {
        logger.error(Poco::format("invalid baud rate %d", rate));
        return ReturnCode::E_BADVAL;
    }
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
    // The rate is remembered only once the device took it, so after a failure the next apply()
    // sends the last good rate again.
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
        // PARODD may be left from an earlier ODD and would turn even parity into odd.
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

// Each known case sets its own flags and clears the other method's, so hardware and software flow
// control are not on together. An unknown value returns before apply(), with settings untouched.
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
        // Whole tenths plus one: 250 ms gives 250 / 100 + 1 = 3, a 300 ms wait. From 25400 ms on
        // the result stays at 255, as a larger one would not fit the 8-bit cc_t.
        settings.c_cc[VTIME] = static_cast<cc_t>(std::min(timeoutMs / 100 + 1, kMaxReadTimeoutTenths));
    }
    ReturnCode result = apply();
    if (result == ReturnCode::OK) {
        nonBlocking = value;
        // The read loop waits by this value, not by VTIME, since the descriptor is non-blocking: 3
        // tenths become 300 ms, and 0 makes reads take only what is already there.
        readTimeout = std::chrono::milliseconds(settings.c_cc[VTIME] * 100);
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
    // A far end that takes nothing (a stopped flow, a reader that went away)
    // holds the call no longer than the bytes need on the line plus the
    // write timeout; a healthy slow line gets the whole of its time.
    const Clock::time_point deadline = Clock::now() + lineTime(length) + writeTimeout;
    const auto* bytes = static_cast<const unsigned char*>(data);
    unsigned written = 0;
    int error = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means the driver's buffer is full; that, or a count of 0, goes on to wait for
        // room until the deadline. Other errors end the loop, with the bytes already taken still
        // counted in written.
        if (n < 0 && errno != EAGAIN) {
            error = errno;
            break;
        }
        if (!waitFor(POLLOUT, deadline)) {
            error = ETIMEDOUT;
            break;
        }
    }
    // Bytes the driver took but did not send in time are not counted: the
    // next write would discard them unseen.
    const unsigned unsent = std::min(drain(deadline), written);
    // With 100 bytes written and 30 still held at the deadline, 70 are reported and the error
    // becomes ETIMEDOUT.
    if (unsent > 0) {
        written -= unsent;
        error = ETIMEDOUT;
    }
    const int result = written == 0 && length > 0 ? -1 : static_cast<int>(written);
    if (written != length) {
        logger.error(
            Poco::format("error writing. expected=%d, written=%d, errno=%d", static_cast<int>(length), result, error));
    }
    return result;
}

std::chrono::microseconds SerialPortImpl::lineTime(unsigned length) const {
    unsigned dataBits = 8;
    switch (settings.c_cflag & CSIZE) {
    case CS5:
        dataBits = 5;
        break;
    case CS6:
        dataBits = 6;
        break;
    case CS7:
        dataBits = 7;
        break;
    default:
        break;
    }
    const unsigned parityBits = (settings.c_cflag & PARENB) != 0 ? 1 : 0;
    const unsigned stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
    // A character with 8 data bits, no parity and one stop bit is 10 bits, so 1152 bytes at 115200
    // bit/s give 11520 bits and 100000 microseconds. The 64-bit product keeps large lengths from
    // overflowing, and baudRate is not 0 because setBaudRate() rejects rates below 1.
    const std::uint64_t bits = std::uint64_t{length} * (1 + dataBits + parityBits + stopBits);
    return std::chrono::microseconds(bits * 1000000 / static_cast<std::uint64_t>(baudRate));
}

unsigned SerialPortImpl::drain(Clock::time_point deadline) {
    for (;;) {
        int pending = 0;
        // A driver that cannot report its queue counts as drained, so the loop does not wait on an
        // unknown amount.
        if (::ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) {
            break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            ::tcflush(fd, TCOFLUSH);
            return static_cast<unsigned>(pending);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kDrainPoll));
    }
    // Only the device's own buffer is left: the driver bounds this wait.
    ::tcdrain(fd);
    return 0;
}

bool SerialPortImpl::waitFor(short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up because poll counts whole milliseconds: 0.4 ms left becomes 1 instead of a
        // zero that would end the wait early. It is recomputed on each pass, so signals do not
        // extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, events, 0};
        const int rc = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        if (rc > 0) {
            // poll also wakes for a hang-up or an error; without the wanted event this gives
            // false, so callers stop instead of retrying.
            return (ready.revents & events) != 0;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

unsigned SerialPortImpl::readWithin(unsigned char* bytes, unsigned length) {
    // One deadline covers the whole call, so bytes trickling in do not restart the timeout. The
    // device is read before any wait, so even a zero timeout collects what has already arrived.
    const Clock::time_point deadline = Clock::now() + readTimeout;
    unsigned count = 0;
    while (count < length) {
        const ssize_t n = ::read(fd, bytes + count, length - count);
        if (n > 0) {
            count += static_cast<unsigned>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if ((n < 0 && errno != EAGAIN) || !waitFor(POLLIN, deadline)) {
            break;
        }
    }
    return count;
}

int SerialPortImpl::read(void* buffer, unsigned length) {
    const unsigned count = readWithin(static_cast<unsigned char*>(buffer), length);
    // A short read is normal in non-blocking mode, so only a blocking one is logged; both return
    // the partial count.
    if (count < length && !nonBlocking) {
        logger.error(
            Poco::format("error reading. expected=%d read=%d", static_cast<int>(length), static_cast<int>(count)));
    }
    return static_cast<int>(count);
}

int SerialPortImpl::read() {
    unsigned char byte = 0;
    if (readWithin(&byte, 1) == 1) {
        // The unsigned byte keeps 0xFF as 255, distinct from the -1 for no data.
        return byte;
    }
    if (!nonBlocking) {
        logger.error(Poco::format("error reading. expected=%d read=%d", 1, 0));
    }
    return -1;
}

} // namespace vela
