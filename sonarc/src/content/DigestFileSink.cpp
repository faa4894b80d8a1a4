/*
 * Passes what is written to the stream to a file descriptor and an MD5 engine together. xsputn and
 * overflow both go through writeAll, whose first failure stays in error and makes later writes
 * return at once. After the last write, finish() closes the file and reports that error; discard()
 * deletes the file.
 */
#include "content/DigestFileSink.h"

#include "Exception.h"

#include <Poco/DigestEngine.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

DigestFileSink::DigestFileSink(const std::string& path, std::function<bool()> stopRequested)
    : path(path),
      stopRequested(std::move(stopRequested)) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw vela::InputOutputException("cannot create '" + path + "': " + std::strerror(errno));
    }
}

DigestFileSink::~DigestFileSink() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool DigestFileSink::writeAll(const char* data, std::size_t count) {
    if (fd < 0 || error != 0) {
        return false;
    }
    // Asked once per block, before any of it is written; finish() then reports ECANCELED like a
    // write error.
    if (stopRequested()) {
        error = ECANCELED;
        return false;
    }
    std::size_t done = 0;
    while (done < count) {
        // write may take a part: of 1000 bytes perhaps 600, then the other 400 from data + 600.
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Reached once the whole block is in the file; a block cut short counts in neither digest nor
    // size.
    md5.update(data, count);
    written += count;
    return true;
}

std::streamsize DigestFileSink::xsputn(const char* data, std::streamsize count) {
    return writeAll(data, static_cast<std::size_t>(count)) ? count : 0;
}

DigestFileSink::int_type DigestFileSink::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    return writeAll(&byte, 1) ? c : traits_type::eof();
}

std::string DigestFileSink::finish(bool streamGood) {
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // Closed even after a failure; the first error is the one kept.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    fd = -1;
    if (error != 0) {
        return std::string("write failed: ") + std::strerror(error);
    }
    return streamGood ? "" : "write failed";
}

void DigestFileSink::discard() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ::unlink(path.c_str());
}

std::string DigestFileSink::digest() {
    return Poco::DigestEngine::digestToHex(md5.digest());
}
