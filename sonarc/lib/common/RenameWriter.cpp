/*
 * Replaces a file by writing a temporary sibling and renaming it over the target, and strips group
 * and other permissions from files that already exist. Errors up to the rename remove the
 * temporary file and are thrown with the path and the system's error text.
 */
#include "common/RenameWriter.h"

#include "Exception.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "state.json" gives ".", "/state.json" gives "/", and "/a/b" gives "/a".
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw vela::InputOutputException(what + " '" + path + "': " + std::strerror(error));
}

// A short write continues from where it stopped, and an interrupted one is retried. On false,
// errno still tells the reason.
bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void writeFileByRename(const std::string& path, const std::string& content, Durability durability, unsigned mode) {
    const bool toDisk = durability == Durability::DISK;
    // The same folder keeps both names on one file system, which rename() needs. mkstemp() fills
    // in the X's in place, so temp then holds the real name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        fail("cannot create a temporary file for", path, errno);
    }
    // mkstemp makes 0600, so a secret is never readable by others, not even
    // while it is written; the rename keeps the mode.
    const bool written =
        ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, content) && (!toDisk || ::fsync(fd) == 0);
    // close() may overwrite errno, so the reason of an earlier failure is kept first.
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        const int error = written ? errno : writeError;
        ::unlink(temp.c_str());
        fail("cannot write", path, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot rename over", path, error);
    }
    if (!toDisk) {
        return;
    }
    // The rename itself must reach the disk too.
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void restrictToOwner(const std::string& path) noexcept {
    namespace fs = std::filesystem;
    constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
    std::error_code error;
    // symlink_status() looks at the link itself, so a link is not taken for a regular file and its
    // target keeps its bits.
    const fs::file_status status = fs::symlink_status(path, error);
    if (!error && fs::is_regular_file(status) && (status.permissions() & kOthers) != fs::perms::none) {
        fs::permissions(path, kOthers, fs::perm_options::remove, error);
    }
}
