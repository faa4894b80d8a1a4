#pragma once

#include "VelaExport.h"

#include <stdexcept>
#include <string>

namespace vela {

/// Root of the library's exceptions; what() is exactly the text built at the
/// throw site. Never thrown bare by the library.
class VELA_API Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& text) : std::runtime_error(text) {}
    explicit Exception(const char* text) : std::runtime_error(text) {}
    ~Exception() override;
};

#define VELA_DECLARE_EXCEPTION(Name)                                                                                   \
    class VELA_API Name : public Exception {                                                                           \
    public:                                                                                                            \
        explicit Name(const std::string& text) : Exception(text) {}                                                    \
        explicit Name(const char* text) : Exception(text) {}                                                           \
        ~Name() override;                                                                                              \
    };

/// A format, layout, rate, codec or case the library does not handle.
VELA_DECLARE_EXCEPTION(UnsupportedException)
/// Arguments out of their range.
VELA_DECLARE_EXCEPTION(InvalidArgumentsException)
/// A call made in a state that does not allow it.
VELA_DECLARE_EXCEPTION(InvalidStateException)
/// A named thing that does not exist.
VELA_DECLARE_EXCEPTION(NotFoundException)
/// A device or stream that cannot be opened, read or written.
VELA_DECLARE_EXCEPTION(InputOutputException)
/// A name that is already taken.
VELA_DECLARE_EXCEPTION(AlreadyExistsException)

#undef VELA_DECLARE_EXCEPTION

} // namespace vela
