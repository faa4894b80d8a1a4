#include "HttpCut.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vela {

HttpCut::~HttpCut() {
    release();
}

void HttpCut::cut() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        if (socket >= 0) {
            // Also ends a connect still waiting for its answer; a socket whose
            // connect has not begun fails its first write instead.
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    names.cut();
}

void HttpCut::withdraw() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = false;
    }
    names.withdraw();
}

bool HttpCut::isCut() const {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
}

void HttpCut::use(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) {
        throw Poco::IOException("exchange cut");
    }
    if (socket >= 0) {
        ::close(socket);
    }
    socket = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

void HttpCut::release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (socket >= 0) {
        ::close(socket);
        socket = -1;
    }
}

void HttpCut::check() const {
    if (isCut()) {
        throw Poco::IOException("exchange cut");
    }
}

} // namespace vela
