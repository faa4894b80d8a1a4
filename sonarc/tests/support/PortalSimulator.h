#pragma once

#include "PeerProcess.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <memory>
#include <string>
#include <vector>

namespace vela::test {
struct TestCertificates;
}

namespace sonarc::test {

/// The portal simulator (tools/portal-sim) on two free ports of 127.0.0.1,
/// with its control calls. Its output goes to <folder>/portal-sim.log, its
/// record of received messages to <folder>/portal-received.jsonl.
class PortalSimulator {
public:
    /// Plain ws; `extraArguments` as the script takes them (--api-version ...).
    explicit PortalSimulator(const std::string& folder, const std::vector<std::string>& extraArguments = {});
    /// wss with the server certificate, requiring a client certificate of the CA.
    PortalSimulator(const std::string& folder, const vela::test::TestCertificates& certificates);

    /// Ends the simulator: the device loses its portal.
    void stop() { peer->stop(); }

    std::uint16_t port() const { return peer->port(0); }
    std::uint16_t controlPort() const { return peer->port(1); }
    std::string url(const std::string& scheme = "ws") const;
    std::string log() const { return peer->log(); }

    struct Answer {
        int status = 0;
        std::string body;
        /// The body as an object; null when it is none.
        Poco::JSON::Object::Ptr json() const;
    };
    /// POST `path` with `body` as it is.
    Answer post(const std::string& path, const std::string& body) const;
    Answer get(const std::string& path) const;

    /// A REQUEST to the device; 200 with its RESPONSE, or 504.
    Answer request(const std::string& operation, const std::string& dataJson = "null", int timeoutMs = 5000,
                   const std::string& extraJson = "") const;
    /// The RESPONSE's "response" member of a request (3 s) as compact JSON, or
    /// "status <code>" when none came.
    std::string respond(const std::string& operation, const std::string& dataJson,
                        const std::string& extraJson = "") const;
    void setBehaviour(const std::string& json) const;
    /// The recorded messages ("message" members) of one operation.
    std::vector<Poco::JSON::Object::Ptr> received(const std::string& operation) const;
    /// A recorded message with the wall time (seconds since the epoch) it arrived.
    struct Arrival {
        double time = 0.0;
        Poco::JSON::Object::Ptr message;
    };
    std::vector<Arrival> arrivals(const std::string& operation) const;
    /// GET /status.
    Poco::JSON::Object::Ptr status() const;
    bool deviceConnected() const;

private:
    void start(const std::string& folder, const std::vector<std::string>& arguments);
    std::unique_ptr<vela::test::PeerProcess> peer;
};

} // namespace sonarc::test
