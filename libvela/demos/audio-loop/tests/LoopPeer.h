#pragma once

// vela-audio-loop as a child process on the paced devices of a rig, and its
// HTTP API.
#include "AlsaTestRig.h"
#include "LoopProgram.h"
#include "PeerProcess.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <memory>
#include <string>
#include <vector>

namespace vela::test {

struct Reply {
    int status;
    std::string body;
};

/// Starts the program playing on `output` with volume 50, logging to
/// <name>.log in the rig's directory, plus `extra` arguments.
inline std::unique_ptr<PeerProcess> startLoop(const AlsaTestRig& rig, const std::string& output,
                                              const std::vector<std::string>& extra = {},
                                              const std::string& name = "loop") {
    return PeerProcess::start(rig.dir().file(name + ".out"), 1, [&](const std::vector<std::uint16_t>& ports) {
        std::vector<std::string> argv{audioLoopPath(),
                                      "--output",
                                      output,
                                      "--rate",
                                      "48000",
                                      "--vol",
                                      "50",
                                      "--listen",
                                      std::to_string(ports[0]),
                                      "--log-file",
                                      rig.dir().file(name + ".log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    });
}

inline Reply httpCall(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::string& body = "") {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return {response.getStatus(), text};
}

/// A LOOP request body for capture device `device` with the given target.
/// The FIFO level is sampled at each capture period and the dispatcher holds
/// one frame out of the FIFO: small periods and frames keep the level the
/// controller sees close to the queued audio. A capture buffer of 170 ms
/// rides out a loaded machine: an overrun mutes and settles again.
inline std::string loopRequest(const std::string& device, int fifoDelay = 1024) {
    return R"({"mode":"LOOP","parameters":{"device":")" + device +
           R"(","sampleRate":48000,"bufferSize":8192,"periodSize":64,"dispatchSize":64,"fifoDelay":)" +
           std::to_string(fifoDelay) + "}}";
}

/// Occurrences of `what` in `text` (a log).
inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

/// "loopMode" of GET /api/v1/stats; -1 while SILENT.
inline int loopMode(std::uint16_t port) {
    const auto stats =
        Poco::JSON::Parser().parse(httpCall(port, "GET", "/api/v1/stats").body).extract<Poco::JSON::Object::Ptr>();
    return stats->has("loopMode") ? stats->getValue<int>("loopMode") : -1;
}

} // namespace vela::test
