// A UCI package file as it may lie on the device.
#include "FuzzLogging.h"
#include "UciPackage.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    vela::uci::UciPackage package;
    std::string error;
    if (!package.parse(text, "fuzzed", error))
        return 0;
    // A commit writes serialize(): it must read back to the same package.
    const std::string written = package.serialize();
    vela::uci::UciPackage again;
    if (!again.parse(written, "written", error) || again.serialize() != written)
        __builtin_trap();
    return 0;
}
