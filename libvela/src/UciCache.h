#pragma once

#include "VelaExport.h"

#include <string>

namespace vela {

/// Process-wide cache of option values in front of vela::Uci. It is not told
/// about writes made through Uci directly; a missing option is looked up
/// again every time.
class VELA_API UciCache {
public:
    UciCache() = delete;

    /// Empties the cache.
    static void init();
    /// The same as init().
    static void clear();

    /// The cached value, else Uci::lookup, caching a found value.
    static bool get(std::string path, std::string& value);

    /// Uci::set; the value is cached only when that succeeded.
    static bool set(const std::string& path, const std::string& value, bool commit);
};

} // namespace vela
