#include "common/LossyLogChannel.h"

#include <Poco/Message.h>

#include <string>

LossyLogChannel::LossyLogChannel(Poco::AutoPtr<Poco::Channel> below) : below(std::move(below)) {}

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
            below->log(Poco::Message("log",
                                     std::to_string(lost) + (lost == 1 ? " log line" : " log lines") +
                                         " lost: the log file could not be written",
                                     Poco::Message::PRIO_WARNING));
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
