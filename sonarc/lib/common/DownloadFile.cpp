/*
 * Passes stream output to a file descriptor without a buffer of its own, so each block meets the
 * stop check and any write error at once. The first refusal or error sets a flag that is never
 * cleared; finish() reads it, syncs and closes.
 */
#include "common/DownloadFile.h"

#include "Exception.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

DownloadFile::DownloadFile(const std::string& path, const std::atomic<bool>& stop) : stop(stop) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw vela::InputOutputException("cannot create '" + path + "': " + std::strerror(errno));
    }
}

DownloadFile::~DownloadFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool DownloadFile::finish() {
    if (fd < 0) {
        return false;
    }
    bool good = !failed && !stop.load() && ::fsync(fd) == 0;
    // close() stands first so that it runs even when the transfer has already failed.
    good = ::close(fd) == 0 && good;
    fd = -1;
    return good;
}

std::streamsize DownloadFile::xsputn(const char* data, std::streamsize count) {
    if (failed || stop.load()) {
        failed = true;
        return 0;
    }
    std::streamsize done = 0;
    // write() may take only part of the block, so the rest is offered again.
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(count - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = true;
            break;
        }
        done += n;
    }
    return done;
}

// With no put area set, single characters arrive here; eof carries no character and counts as
// success.
DownloadFile::int_type DownloadFile::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}
