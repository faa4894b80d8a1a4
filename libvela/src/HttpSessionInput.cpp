#include "HttpSessionInput.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>

#include <algorithm>

namespace vela {

namespace {

// Waits shorter than this are rounded up: a zero receive timeout means "for ever".
constexpr std::chrono::microseconds SHORTEST_WAIT(1000);

// The session's buffered reads are protected members of the network
// library's session; a pointer to member formed in a derived class reaches
// them on any session.
struct SessionAccess : Poco::Net::HTTPClientSession {
    static void refillOf(Poco::Net::HTTPClientSession& session) { (session.*&SessionAccess::refill)(); }
    static int readFrom(Poco::Net::HTTPClientSession& session, char* buffer, std::streamsize length) {
        return (session.*&SessionAccess::read)(buffer, length);
    }
    static int bufferedIn(const Poco::Net::HTTPClientSession& session) { return (session.*&SessionAccess::buffered)(); }
};

} // namespace

HttpSessionInput::HttpSessionInput(Poco::Net::HTTPClientSession& session) : session(session) {}

HttpSessionInput::~HttpSessionInput() {
    try {
        session.socket().setReceiveTimeout(session.getTimeout());
    } catch (const Poco::Exception&) {
        // The connection is closed already: nothing reads it any more.
    }
}

int HttpSessionInput::get(Clock::time_point deadline) {
    if (SessionAccess::bufferedIn(session) == 0) {
        waitAtMostUntil(deadline);
        SessionAccess::refillOf(session);
        if (SessionAccess::bufferedIn(session) == 0) {
            return -1;
        }
    }
    // The session's own get() gives its signed char: a byte of 0x80 or more
    // would come out negative, and 0xFF as the end of the stream.
    char byte = 0;
    SessionAccess::readFrom(session, &byte, 1);
    return static_cast<unsigned char>(byte);
}

int HttpSessionInput::read(char* buffer, std::size_t length, Clock::time_point deadline) {
    if (SessionAccess::bufferedIn(session) == 0) {
        waitAtMostUntil(deadline);
    }
    return SessionAccess::readFrom(session, buffer, static_cast<std::streamsize>(length));
}

bool HttpSessionInput::pending() {
    return SessionAccess::bufferedIn(session) > 0 || session.socket().available() > 0;
}

void HttpSessionInput::waitAtMostUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        throw Poco::TimeoutException("no data in time");
    }
    session.socket().setReceiveTimeout(Poco::Timespan(std::max(left, SHORTEST_WAIT).count()));
}

} // namespace vela
