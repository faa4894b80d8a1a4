#pragma once

#include "player/PlayerReports.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace sonarc::test {

/// The player's reports as a test reads them: each PARAMETER_CHANGED as
/// "key=value origin", the other reports taken and forgotten. While held, a
/// PARAMETER_CHANGED waits for release(), so that a test sees what ran
/// before it.
class RecordedReports : public PlayerReports {
public:
    bool channelChanged(const std::string&, ChannelChangeReason) override { return true; }
    bool metadataChanged(const Poco::JSON::Object::Ptr&) override { return true; }
    bool metadataReport(const Poco::JSON::Object::Ptr&) override { return true; }
    void setOnConnected(std::function<void()>) override {}
    void parameterChanged(const std::string& key, const std::string& value, const std::string& origin) override {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return !held; });
        changes.push_back(key + "=" + value + " " + origin);
    }

    std::vector<std::string> parameterChanges() const {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        changes.clear();
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        released.notify_all();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable released;
    bool held = false;                // Protected by mutex
    std::vector<std::string> changes; // Protected by mutex
};

} // namespace sonarc::test
