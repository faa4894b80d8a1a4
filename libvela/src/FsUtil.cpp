#include "FsUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

// Appends what `fd` holds up to its end; false on a read error or when it
// holds more than `maxBytes` (a file may grow while it is read).
bool appendToEnd(int fd, std::size_t maxBytes, std::string& content) {
    char block[8192];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof(block));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (static_cast<std::size_t>(n) > maxBytes - content.size())
            return false;
        content.append(block, static_cast<std::size_t>(n));
    }
}

} // namespace

std::list<std::string> FsUtil::listDir(const std::string& path) {
    std::list<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_type == DT_REG)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::string FsUtil::readWholeFile(const std::string& path, std::size_t maxBytes) {
    // Only a regular file has an end to read to: a FIFO would wait for a
    // writer (its open does not, being non-blocking), a device may never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    std::string content;
    bool whole = false;
    struct stat status {};
    try {
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::uintmax_t>(status.st_size) <= maxBytes) {
            content.reserve(static_cast<std::size_t>(status.st_size));
            whole = appendToEnd(fd, maxBytes, content);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the content: a failure like any other.
    }
    ::close(fd);
    return whole ? content : std::string();
}
