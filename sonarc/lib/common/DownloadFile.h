#pragma once

#include <atomic>
#include <streambuf>
#include <string>

/// A file a transfer writes to: created or truncated, written straight
/// through write(2), refusing further bytes once `stop` is set so that a copy
/// ends at its next block. finish() reports whether every byte reached the
/// disk and no stop came: a stop that shut the connection down makes a body
/// without a length look ended.
class DownloadFile : public std::streambuf {
public:
    /// Throws vela::InputOutputException when the file cannot be created.
    DownloadFile(const std::string& path, const std::atomic<bool>& stop);
    ~DownloadFile() override;
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    /// Syncs and closes; false when a write, the sync or the close failed, or
    /// once `stop` is set.
    bool finish();

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type ch) override;

private:
    const std::atomic<bool>& stop;
    int fd = -1;
    bool failed = false;
};
