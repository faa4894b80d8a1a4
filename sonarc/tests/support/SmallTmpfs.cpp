#include "SmallTmpfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace sonarc::test {

namespace {

const char* const kFiller = "/filler";

} // namespace

SmallTmpfs::SmallTmpfs(const std::string& at, std::size_t kib) : folder(at) {
    if (::geteuid() != 0) {
        reason = "mounting a tmpfs needs root";
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(at, error);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    isMounted = true;
}

SmallTmpfs::~SmallTmpfs() {
    if (isMounted) {
        // Detached even while a process still holds a file there.
        ::umount2(folder.c_str(), MNT_DETACH);
    }
}

void SmallTmpfs::fill() const {
    const int fd = ::open((folder + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // The last pages' worth, byte by byte, so that not one byte is left.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
}

void SmallTmpfs::freeSpace() const {
    ::unlink((folder + kFiller).c_str());
}

} // namespace sonarc::test
