#pragma once

#include "PeerProcess.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonarc::test {

/// An HTTP peer on 127.0.0.1 (upload_receiver.py) that keeps every request it
/// gets, with its headers and body, and answers 200, or 500 or nothing on
/// request.
class UploadReceiver {
public:
    /// Its files go to `folder`.
    explicit UploadReceiver(const std::string& folder);

    std::uint16_t port() const { return peer->port(); }
    /// Answer 500 from now on (true) or 200 again (false).
    void answer500(bool on) const;
    /// Take each body and never answer from now on (true), or answer again (false).
    void holdAnswers(bool on) const;

    struct Upload {
        std::string method;
        std::string path;
        /// Names in lower case.
        std::map<std::string, std::string> headers;
        std::string body;
        /// When it arrived, as the system clock tells it.
        std::chrono::system_clock::time_point time;
    };
    /// Everything received so far, in order.
    std::vector<Upload> uploads() const;

private:
    std::string folder;
    std::unique_ptr<vela::test::PeerProcess> peer;
};

/// nginx directives that put the receiver and the portal simulator behind one
/// port, as the portal's host serves them: "/api/v2/device/log" goes to the
/// receiver, everything else (the websocket) to the simulator.
std::string portalFrontDirectives(std::uint16_t receiverPort, std::uint16_t portalPort);

} // namespace sonarc::test
