#pragma once

#include "UciPackage.h"
#include "UciPath.h"

#include <string>

namespace vela::uci {

/// One pending change in delta notation: "pkg.sec.opt='value'",
/// "pkg.sec='type'" or "-pkg.sec[.opt][='value']".
struct UciChange {
    bool remove = false;
    UciPath path;
};

/// The change as one line, without the line break.
std::string formatChange(const UciChange& change);

/// Reads one line of a pending file; false with `error` when malformed.
bool parseChange(const std::string& line, UciChange& change, std::string& error);

/// True when `value` begins with a decimal digit and its leading digits spell
/// a number that fits an int (on every platform); `index` gets that number.
bool leadingIndex(const std::string& value, int& index);

/// Applies the change to `package`. Returns false, leaving `package` as it
/// was, when the change does not fit (missing section or option, an index
/// past the end, a bad type or value).
bool applyChange(UciPackage& package, const UciChange& change);

} // namespace vela::uci
