#pragma once

#include "VelaExport.h"

#include <list>
#include <string>

/// File-system helpers that report failure as an empty result.
class VELA_API FsUtil {
public:
    FsUtil() = delete;

    /// Names (without path) of the regular files in `path`, in directory order
    /// (not sorted). Directories, links and entries of unreported type are left
    /// out; a directory that cannot be opened gives an empty list.
    static std::list<std::string> listDir(const std::string& path);

    /// The whole content of the file; "" when it cannot be opened or read.
    static std::string readWholeFile(const std::string& path);
};
