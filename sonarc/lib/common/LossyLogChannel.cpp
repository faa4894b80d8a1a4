/*
 * Passes log lines to another channel and turns that channel's exceptions into a count of lost
 * lines. Each failure closes the channel below; the next line first repairs a cut line, then
 * reports the count, then is written itself. One mutex covers the whole sequence, so lines from
 * several threads cannot come between these steps.
 */
#include "common/LossyLogChannel.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>

LossyLogChannel::LossyLogChannel(Poco::AutoPtr<Poco::Channel> below, std::string path)
    : below(std::move(below)),
      path(std::move(path)) {}

LossyLogChannel::~LossyLogChannel() = default;

void LossyLogChannel::open() {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        below->open();
    } catch (...) {
        // The next line tries again.
    }
}

void LossyLogChannel::close() {
    std::lock_guard<std::mutex> lock(mutex);
    closeBelow();
}

void LossyLogChannel::log(const Poco::Message& message) {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        if (lost > 0) {
            endCutLine();
            below->log(Poco::Message("log",
                                     std::to_string(lost) + (lost == 1 ? " log line" : " log lines") +
                                         " lost: the log file could not be written",
                                     Poco::Message::PRIO_WARNING));
            // Cleared only once the warning is out: if that throws with 3 lost, this message makes
            // it 4. If only the message below throws, the count restarts at 1.
            lost = 0;
        }
        below->log(message);
    } catch (...) {
        ++lost;
        closeBelow();
    }
}

void LossyLogChannel::closeBelow() noexcept {
    try {
        below->close();
    } catch (...) {
        // Reopened, or failed again, at the next line.
    }
}

void LossyLogChannel::endCutLine() const {
    if (path.empty()) {
        return;
    }
    // Without O_CREAT, so that a rotated file is not made anew here; reading is needed to look at
    // the last byte.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return; // gone with a rotation: the next line starts a file
    }
    char last = '\n';
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const bool cut = size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
    const bool ended = !cut || ::write(fd, "\n", 1) == 1;
    ::close(fd);
    if (!ended) {
        throw Poco::WriteFileException(path);
    }
}
