#pragma once

#include <Poco/MD5Engine.h>

#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>

/// A download's body on its way to a temporary file: every byte goes to the
/// file and to an MD5 digest in one pass. A write fails once `stopRequested`
/// says so, or when the file refuses it, which ends the download early.
class DigestFileSink : public std::streambuf {
public:
    /// Creates (truncates) `path`; throws vela::InputOutputException when it cannot.
    DigestFileSink(const std::string& path, std::function<bool()> stopRequested);
    ~DigestFileSink() override;
    DigestFileSink(const DigestFileSink&) = delete;
    DigestFileSink& operator=(const DigestFileSink&) = delete;

    /// Makes the file durable and closes it. "" when every write, the fsync and
    /// the close succeeded and `streamGood` holds; else what failed.
    std::string finish(bool streamGood);
    /// Closes and deletes the file.
    void discard();

    std::uint64_t bytes() const noexcept { return written; }
    /// 32 lower-case hexadecimal digits of what was written.
    std::string digest();

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;

private:
    bool writeAll(const char* data, std::size_t count);

    std::string path;
    std::function<bool()> stopRequested;
    int fd = -1;
    int error = 0;
    std::uint64_t written = 0;
    Poco::MD5Engine md5;
};
