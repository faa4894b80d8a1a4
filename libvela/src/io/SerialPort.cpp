/*
 * Forwards each call to a SerialPortImpl made in the constructor, which opens and configures the
 * device, so a constructed port is ready for use. Results come back unchanged.
 */
#include "io/SerialPort.h"

#include "io/SerialPortImpl.h"

namespace vela {

SerialPort::SerialPort(const std::string& devicePath)
    : ObjectBase("serial"),
      impl(std::make_unique<SerialPortImpl>(getLogger(), devicePath)) {}

SerialPort::~SerialPort() = default;

// The enum's numeric value is the rate itself, so a cast such as BaudRate(250000) reaches the
// implementation as 250000.
ReturnCode SerialPort::setBaudRate(BaudRate rate) {
    return impl->setBaudRate(static_cast<int>(rate));
}

ReturnCode SerialPort::setParity(Parity parity) {
    return impl->setParity(parity);
}

ReturnCode SerialPort::setFlowControl(FlowControl flowControl) {
    return impl->setFlowControl(flowControl);
}

ReturnCode SerialPort::setNonBlocking(bool nonBlocking, int timeoutMs) {
    return impl->setNonBlocking(nonBlocking, timeoutMs);
}

int SerialPort::write(const void* data, unsigned length) {
    return impl->write(data, length);
}

int SerialPort::write(const std::string& bytes) {
    return impl->write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

int SerialPort::read(void* buffer, unsigned length) {
    return impl->read(buffer, length);
}

int SerialPort::read() {
    return impl->read();
}

} // namespace vela
