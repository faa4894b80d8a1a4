/*
 * Takes an exclusive flock on one file in the runtime folder and leaves its descriptor open on
 * success, so the lock lasts as long as the process.
 */
#include "platform/InstanceLock.h"

#include "Exception.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool lockRuntimeDirForLife(const std::string& runtimeDir) {
    const std::string path = runtimeDir + "/sonarc.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw vela::InputOutputException("cannot open '" + path + "': " + std::strerror(errno));
    }
    int result = 0;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        // The lock belongs to this open file description: it must stay open.
        return true;
    }
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        return false;
    }
    throw vela::InputOutputException("cannot lock '" + path + "': " + std::strerror(error));
}
