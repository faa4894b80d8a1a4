/*
 * Reads single facts from files below a configurable root folder. Both readers build their file
 * name through devicePath, which fetches the root anew on each call, so a changed root takes
 * effect from the next read.
 */
#include "Tavo9.h"

#include "FsUtil.h"
#include "JsonUtil.h"

#include <Poco/JSON/Object.h>

#include <fstream>
#include <mutex>

namespace vela::Tavo9 {

namespace {

std::mutex rootMutex;
std::string deviceRoot = "/"; // Protected by rootMutex.

/// `relative` below the device root.
std::string devicePath(const std::string& relative) {
    // getDeviceRoot returns a copy made under rootMutex, so no lock is held while the file is
    // read.
    std::string root = getDeviceRoot();
    // An empty root also becomes "/", and a root that ends in a slash gets no second one.
    if (root.empty() || root.back() != '/') {
        root += '/';
    }
    return root + relative;
}

// std::isspace is locale-dependent and undefined for negative chars.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimAscii(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin])) {
        ++begin;
    }
    // Stopping at begin makes a text of nothing but white space come out empty.
    while (end > begin && isAsciiSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

} // namespace

void setDeviceRoot(const std::string& folder) {
    std::lock_guard<std::mutex> lock(rootMutex);
    deviceRoot = folder;
}

std::string getDeviceRoot() {
    std::lock_guard<std::mutex> lock(rootMutex);
    return deviceRoot;
}

std::string readFwVersion() {
    return trimAscii(FsUtil::readWholeFile(devicePath("korvel/info/VERSION")));
}

std::string readRegId() {
    try {
        std::ifstream in(devicePath("mnt/shadow/config.json"));
        const Poco::JSON::Object::Ptr config = jsonParse(in);
        // A null pointer here means no JSON object was obtained, so it must be tested before get
        // is called.
        if (config.isNull()) {
            return "";
        }
        const Poco::Dynamic::Var value = config->get("registrationId");
        if (value.isEmpty()) {
            return "";
        }
        return value.convert<std::string>();
    } catch (...) {
        // Any failure reads as "no identifier".
        return "";
    }
}

} // namespace vela::Tavo9
