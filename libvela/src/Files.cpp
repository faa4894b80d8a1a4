#include "Files.h"

#include "FsUtil.h"

namespace vela::Files {

std::string readWholeFile(const std::string& path) {
    return FsUtil::readWholeFile(path);
}

} // namespace vela::Files
