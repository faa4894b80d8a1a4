#pragma once

#include "VelaExport.h"

#include <cstdint>
#include <string>

namespace vela {

/// Result of a data-path or configuration operation. Compare with a constant
/// (equal when the codes are), or test `ok`; only OK is ok.
struct [[nodiscard]] VELA_API ReturnCode {
    std::int32_t code;
    bool ok;
    std::string text;

    static const ReturnCode& OK;
    static const ReturnCode& E_BADVAL;
    static const ReturnCode& E_NOTFOUND;
    static const ReturnCode& E_BADSTATE;
    static const ReturnCode& E_TIMEOUT;
    static const ReturnCode& E_IO;
    static const ReturnCode& E_UNSUPPORTED;
    static const ReturnCode& E_EOF;
    static const ReturnCode& E_WOULDBLOCK;
    static const ReturnCode& E_PIPE;
    static const ReturnCode& E_EXISTS;
    static const ReturnCode& E_NOTREADY;

    // The text is for people: two results are the same when their codes are.
    friend bool operator==(const ReturnCode& a, const ReturnCode& b) noexcept { return a.code == b.code; }
    friend bool operator!=(const ReturnCode& a, const ReturnCode& b) noexcept { return a.code != b.code; }
};

namespace detail {
// Constructs the constants before the first static initialiser of any
// translation unit that includes this header runs, so they are usable there.
struct VELA_API ReturnCodeInit {
    ReturnCodeInit();
    ~ReturnCodeInit();
};
static ReturnCodeInit returnCodeInit;
} // namespace detail

} // namespace vela
