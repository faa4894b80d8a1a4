#pragma once

#include "VelaExport.h"

#include <cstddef>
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

    static constexpr std::size_t DEFAULT_MAX_FILE_BYTES = 16 * 1024 * 1024;

    /// The whole content of a regular file; "" when it cannot be opened or
    /// read, is no regular file (a FIFO, a device, a directory), holds more
    /// than `maxBytes` or its content cannot have the memory.
    static std::string readWholeFile(const std::string& path, std::size_t maxBytes = DEFAULT_MAX_FILE_BYTES);
};
