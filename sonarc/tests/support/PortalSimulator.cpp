/*
 * Launches the simulator script as a child process and drives it with plain HTTP calls to its
 * control port. Each call passes through post() or get() into exchange(), which opens a connection
 * of its own and blocks until the answer is read. The calls above them build the JSON bodies and
 * unpack the JSON answers. Among them only respond() looks at the HTTP status.
 */
#include "PortalSimulator.h"

#include "JsonUtil.h"
#include "SonarcPaths.h"
#include "TestCertificates.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <sstream>

namespace sonarc::test {

namespace {

// Built during static initialisation, so no static object of another source file may construct a
// PortalSimulator.
const std::string kScript = sourceDir() + "/../tools/portal-sim/portal_sim.py";

} // namespace

PortalSimulator::PortalSimulator(const std::string& folder, const std::vector<std::string>& extraArguments) {
    start(folder, extraArguments);
}

PortalSimulator::PortalSimulator(const std::string& folder, const vela::test::TestCertificates& certificates) {
    // The certificates do not change what url() returns by default: with this constructor a caller
    // has to ask for url("wss").
    start(folder,
          {"--tls", certificates.serverCertificate, certificates.serverKey, "--client-ca", certificates.caCertificate});
}

void PortalSimulator::start(const std::string& folder, const std::vector<std::string>& arguments) {
    // The command line is built in a callback because it needs the two ports, which are known only
    // once PeerProcess has picked them. Their order must match port() and controlPort(): index 0
    // is for the device, index 1 for the control calls.
    peer = vela::test::PeerProcess::start(folder + "/portal-sim.log", 2, [&](const std::vector<std::uint16_t>& ports) {
        std::vector<std::string> argv{"/usr/bin/python3",       kScript,    std::to_string(ports[0]),
                                      std::to_string(ports[1]), "--record", folder + "/portal-received.jsonl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    });
}

std::string PortalSimulator::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
}

Poco::JSON::Object::Ptr PortalSimulator::Answer::json() const {
    return vela::jsonParse(body);
}

namespace {

PortalSimulator::Answer exchange(std::uint16_t port, const std::string& method, const std::string& path,
                                 const std::string* body) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    // The timeout must outlast the `timeoutMs` given to request(), because that answer comes only
    // when the device has replied or its time is up. A value of 60000 or more could end here in an
    // exception instead of a 504.
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    // A null pointer means no body at all, as for GET. An empty string is still a body and is sent
    // with a content length of 0.
    if (body != nullptr) {
        request.setContentLength(static_cast<std::streamsize>(body->size()));
        session.sendRequest(request) << *body;
    } else {
        session.sendRequest(request);
    }
    Poco::Net::HTTPResponse response;
    // The stream belongs to the session, so the body is copied out before the session goes. An
    // error status is returned like any other, while a failed connection throws.
    std::istream& in = session.receiveResponse(response);
    PortalSimulator::Answer answer;
    answer.status = response.getStatus();
    Poco::StreamCopier::copyToString(in, answer.body);
    return answer;
}

} // namespace

PortalSimulator::Answer PortalSimulator::post(const std::string& path, const std::string& body) const {
    return exchange(controlPort(), Poco::Net::HTTPRequest::HTTP_POST, path, &body);
}

PortalSimulator::Answer PortalSimulator::get(const std::string& path) const {
    return exchange(controlPort(), Poco::Net::HTTPRequest::HTTP_GET, path, nullptr);
}

PortalSimulator::Answer PortalSimulator::request(const std::string& operation, const std::string& dataJson,
                                                 int timeoutMs, const std::string& extraJson) const {
    // `dataJson` is inserted as it stands and must be a complete JSON value. `extraJson` is one or
    // more members without braces: "\"a\": 1" ends the body with ", \"a\": 1}".
    std::string body = "{\"operation\": \"" + operation + "\", \"data\": " + dataJson +
                       ", \"timeoutMs\": " + std::to_string(timeoutMs);
    if (!extraJson.empty()) {
        body += ", " + extraJson;
    }
    return post("/request", body + "}");
}

std::string PortalSimulator::respond(const std::string& operation, const std::string& dataJson,
                                     const std::string& extraJson) const {
    const Answer answer = request(operation, dataJson, 3000, extraJson);
    // The failure becomes text, such as "status 504", so a test comparing the result with expected
    // JSON shows the cause in its message.
    if (answer.status != 200) {
        return "status " + std::to_string(answer.status);
    }
    return vela::jsonToString(answer.json()->getObject("response"), 0);
}

void PortalSimulator::setBehaviour(const std::string& json) const {
    post("/behaviour", json);
}

std::vector<Poco::JSON::Object::Ptr> PortalSimulator::received(const std::string& operation) const {
    std::vector<Poco::JSON::Object::Ptr> messages;
    // Keeps the order of arrivals() and drops the times.
    for (const Arrival& arrival : arrivals(operation)) {
        messages.push_back(arrival.message);
    }
    return messages;
}

std::vector<PortalSimulator::Arrival> PortalSimulator::arrivals(const std::string& operation) const {
    const Answer answer = get("/received?operation=" + operation);
    Poco::JSON::Parser parser;
    // This answer is a JSON array at the top level, so it is parsed here and not through
    // Answer::json(), which yields an object.
    const Poco::JSON::Array::Ptr entries = parser.parse(answer.body).extract<Poco::JSON::Array::Ptr>();
    std::vector<Arrival> found;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const Poco::JSON::Object::Ptr entry = entries->getObject(static_cast<unsigned>(i));
        found.push_back(Arrival{entry->getValue<double>("time"), entry->getObject("message")});
    }
    return found;
}

Poco::JSON::Object::Ptr PortalSimulator::status() const {
    return get("/status").json();
}

bool PortalSimulator::deviceConnected() const {
    // A single look at this moment; a test that expects a connection has to poll it.
    return status()->getValue<bool>("connected");
}

} // namespace sonarc::test
