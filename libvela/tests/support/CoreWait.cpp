#include "CoreWait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace vela::test {

std::chrono::nanoseconds coreWait() {
    // "<ns on a core> <ns waiting for one> <slices>". Read without the heap:
    // tests that watch their memory call this too.
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::chrono::nanoseconds(0);
    }
    char text[128] = {};
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (size <= 0) {
        return std::chrono::nanoseconds(0);
    }
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    return std::chrono::nanoseconds(std::strtoll(end, nullptr, 10));
}

} // namespace vela::test
