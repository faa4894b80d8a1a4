#pragma once

#include <unistd.h>

/// Closes the descriptor it holds when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd; }
    void reset(int newFd) {
        close();
        fd = newFd;
    }
    /// Gives the descriptor up without closing it.
    int release() noexcept {
        const int held = fd;
        fd = -1;
        return held;
    }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd;
};
