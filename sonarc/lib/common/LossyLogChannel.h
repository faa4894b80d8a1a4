#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <cstddef>
#include <mutex>
#include <string>

/// A log channel whose failures cost lines, never the caller: whatever the
/// channel below throws (a full disk at a write, a rotation or a reopening)
/// is caught, the line is counted as lost and the channel below is closed,
/// so that the next line reopens its file. The first line written after a
/// loss is preceded by one WARNING saying how many lines were lost, on a
/// line of its own: a line that the failure cut in `path` (the file `below`
/// writes; "" when none) is ended first.
class LossyLogChannel : public Poco::Channel {
public:
    LossyLogChannel(Poco::AutoPtr<Poco::Channel> below, std::string path);

    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;

protected:
    ~LossyLogChannel() override;

private:
    /// Closes `below`, whatever that throws.
    void closeBelow() noexcept;
    /// Ends the file's last line when a failed write left it cut; throws
    /// when that fails too.
    void endCutLine() const;

    std::mutex mutex;
    Poco::AutoPtr<Poco::Channel> below;
    const std::string path;
    std::size_t lost = 0; ///< Protected by mutex.
};
