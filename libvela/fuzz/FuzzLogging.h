#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

// Every message is formatted (the formatting is under test too) and dropped.
inline void quietButFormattedLogging() {
    static const bool done = [] {
        Poco::Logger::root();
        Poco::Logger::setChannel("", Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
        Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
        return true;
    }();
    (void)done;
}
