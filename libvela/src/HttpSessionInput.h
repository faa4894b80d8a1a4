#pragma once

#include "HttpInput.h"
#include "VelaExport.h"

namespace Poco::Net {
class HTTPClientSession;
} // namespace Poco::Net

namespace vela {

/// Reads what follows on a session's connection through the session's own
/// buffer (so the network library's body streams go on where this stops);
/// a read that must wait for the peer waits until its deadline. The socket
/// gets its session's receive timeout back when this goes.
class VELA_API HttpSessionInput : public HttpInput {
public:
    explicit HttpSessionInput(Poco::Net::HTTPClientSession& session);
    ~HttpSessionInput() override;
    HttpSessionInput(const HttpSessionInput&) = delete;
    HttpSessionInput& operator=(const HttpSessionInput&) = delete;

    int get(Clock::time_point deadline) override;
    int read(char* buffer, std::size_t length, Clock::time_point deadline) override;
    bool pending() override;

private:
    // Before a read that reaches the socket.
    void waitAtMostUntil(Clock::time_point deadline);

    Poco::Net::HTTPClientSession& session;
};

} // namespace vela
