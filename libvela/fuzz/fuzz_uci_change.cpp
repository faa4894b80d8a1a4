// Lines of a UCI pending-change file, replayed onto a small package.
#include "FuzzLogging.h"
#include "UciChange.h"
#include "UciPackage.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char* const PACKAGE = "config forward 'out'\n"
                            "\toption enable 'true'\n"
                            "\tlist target 'a'\n"
                            "\tlist target 'b'\n"
                            "\n"
                            "config device\n"
                            "\toption rate '48000'\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    vela::uci::UciPackage package;
    std::string error;
    if (!package.parse(PACKAGE, "fixed", error))
        __builtin_trap();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        vela::uci::UciChange change;
        if (vela::uci::parseChange(text.substr(start, end - start), change, error)) {
            vela::uci::formatChange(change);
            vela::uci::applyChange(package, change);
        }
        start = end + 1;
    }
    package.serialize();
    return 0;
}
