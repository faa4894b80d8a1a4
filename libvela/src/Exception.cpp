#include "Exception.h"

namespace vela {

// Out-of-line destructors anchor each class's type information in the library,
// so a handler in a program catches the precise class.
Exception::~Exception() = default;
UnsupportedException::~UnsupportedException() = default;
InvalidArgumentsException::~InvalidArgumentsException() = default;
InvalidStateException::~InvalidStateException() = default;
NotFoundException::~NotFoundException() = default;
InputOutputException::~InputOutputException() = default;
AlreadyExistsException::~AlreadyExistsException() = default;

} // namespace vela
