/*
 * Lets HTTP clients steer the loop core and read its statistics as JSON. The factory picks a
 * handler by method and path, and each handler shares ownership of the one core. Both PUT handlers
 * run inside runPut, which reads and parses the body, passes the object to the handler's lambda
 * and sends the status that comes back. The helpers report bad input by throwing, and a
 * configuration is checked in full before the core is called, so a refused request changes
 * nothing.
 */
#include "LocalApiFactory.h"

#include "FrameFormat.h"
#include "JsonUtil.h"
#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <istream>

namespace vela::loop {

namespace {

// The number also stands as text in both messages of readBody; change them together.
constexpr std::streamsize kMaxBodyBytes = 65536;

using Poco::Net::HTTPResponse;

Poco::Logger& apiLogger() {
    return Poco::Logger::get("local-api");
}

/// The request body, refused above kMaxBodyBytes without reading more.
std::string readBody(Poco::Net::HTTPServerRequest& request) {
    // An announced length is refused before a byte is read. A chunked body has no length and is
    // caught by the read below.
    if (request.hasContentLength() && request.getContentLength64() > kMaxBodyBytes) {
        throw Poco::DataFormatException("body larger than 65536 bytes");
    }
    // The extra byte tells a full body from one too long: 65536 bytes give a gcount of 65536 and
    // pass, 70000 give 65537 and are refused.
    std::string body(static_cast<std::size_t>(kMaxBodyBytes) + 1, '\0');
    request.stream().read(&body[0], kMaxBodyBytes + 1);
    body.resize(static_cast<std::size_t>(request.stream().gcount()));
    if (body.size() > static_cast<std::size_t>(kMaxBodyBytes)) {
        throw Poco::DataFormatException("body larger than 65536 bytes");
    }
    return body;
}

// Throws on a null result, so callers may use the object unchecked.
Poco::JSON::Object::Ptr parseObject(const std::string& body) {
    const auto object = vela::jsonParse(body);
    if (!object) {
        throw Poco::SyntaxException("body is not a JSON object");
    }
    return object;
}

// A field as the JSON library converts it, its name in the error.
template <typename T> T field(const Poco::JSON::Object::Ptr& object, const std::string& name) {
    if (!object->has(name)) {
        throw Poco::NotFoundException("missing field", name);
    }
    // A failed conversion, such as "abc" to int or -1 to unsigned, is rethrown with the field's
    // name.
    try {
        return object->getValue<T>(name);
    } catch (const Poco::Exception& e) {
        throw Poco::DataFormatException("field " + name, e.displayText());
    }
}

// Only absence gives the default (0 or false); a field that is present but does not convert still
// throws.
template <typename T> T optionalField(const Poco::JSON::Object::Ptr& object, const std::string& name) {
    return object->has(name) ? field<T>(object, name) : T{};
}

// A size that is 0 (the default) or within [16, 65536].
int sizeField(const Poco::JSON::Object::Ptr& object, const std::string& name) {
    // Read as unsigned, so a negative size already fails in the conversion. 0 passes, 15 is
    // refused, 16 passes.
    const unsigned value = optionalField<unsigned>(object, name);
    if (value != 0 && (value < 16 || value > 65536)) {
        throw Poco::RangeException("field " + name, "0 or 16 .. 65536");
    }
    return static_cast<int>(value);
}

InputConfig loopConfig(const Poco::JSON::Object::Ptr& parameters) {
    InputConfig config;
    config.device = field<std::string>(parameters, "device");
    if (config.device.empty() || config.device.size() > 255) {
        throw Poco::RangeException("field device", "1 .. 255 bytes");
    }
    // The unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // compare below 0x20 and be refused.
    for (const unsigned char c : config.device) {
        if (c < 0x20 || c == 0x7f) {
            throw Poco::DataFormatException("field device", "control character");
        }
    }
    const unsigned fifoDelay = field<unsigned>(parameters, "fifoDelay");
    if (fifoDelay < 32 || fifoDelay > 8192) {
        throw Poco::RangeException("field fifoDelay", "32 .. 8192");
    }
    config.fifoDelay = static_cast<int>(fifoDelay);
    const unsigned rate = field<unsigned>(parameters, "sampleRate");
    try {
        // Built only for its constructor's check, which throws on a rate such as 48001. The client
        // gets its 400 here, before the core builds a chain from the rate.
        vela::FrameFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, static_cast<int>(rate));
    } catch (const Poco::Exception& e) {
        throw Poco::RangeException("field sampleRate", e.displayText());
    }
    config.sampleRate = static_cast<int>(rate);
    config.bufferSize = sizeField(parameters, "bufferSize");
    config.periodSize = sizeField(parameters, "periodSize");
    config.dispatchSize = sizeField(parameters, "dispatchSize");
    config.forceBufferConfig = optionalField<bool>(parameters, "forceBufferConfig");
    return config;
}

// The explicit zero length lets a client on a kept-alive connection see where the answer ends.
void answer(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status) {
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.setContentLength(0);
    response.send();
}

// The PUT handlers' frame: a malformed body is logged and answered 400 with
// the connection closed (an unread rest of the body may still be coming).
template <typename Apply>
void runPut(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, Apply apply) {
    try {
        answer(response, apply(parseObject(readBody(request))));
    } catch (const Poco::Exception& e) {
        poco_error(apiLogger(),
                   Poco::format("malformed request. exception was '%s'", vela::quotedText(e.displayText())));
        // Has to come before answer(), whose send() writes the headers.
        response.setKeepAlive(false);
        answer(response, HTTPResponse::HTTP_BAD_REQUEST);
    } catch (const std::exception& e) {
        // Poco::Exception derives from std::exception, so this handler must come second; for a
        // Poco exception what() would give just the class name.
        poco_error(apiLogger(), Poco::format("malformed request. exception was '%s'", vela::quotedText(e.what())));
        response.setKeepAlive(false);
        answer(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
}

} // namespace

LocalApiFactory::LocalApiFactory(std::shared_ptr<AudioLoopCore> core) : core(std::move(core)) {}

// The server owns the returned handler and deletes it after the request.
Poco::Net::HTTPRequestHandler* LocalApiFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request) {
    // getPath drops the query, so "/api/v1/stats?x=1" matches, while "/api/v1/stats/" with its
    // trailing slash does not.
    const std::string path = Poco::URI(request.getURI()).getPath();
    if (request.getMethod() == "PUT" && path == "/api/v1/input/config") {
        return new PutInputConfigHandler(core);
    }
    if (request.getMethod() == "PUT" && path == "/api/v1/volume") {
        return new PutVolumeConfig(core);
    }
    if (request.getMethod() == "GET" && path == "/api/v1/stats") {
        return new GetStatsHandler(core);
    }
    return nullptr;
}

void PutInputConfigHandler::run() {
    runPut(request(), response(), [this](const Poco::JSON::Object::Ptr& body) {
        const std::string mode = field<std::string>(body, "mode");
        // Any other mode, such as "PAUSE", calls nothing on the core and is still answered 200.
        if (mode == "SILENCE") {
            (void)core->requestSilence();
        } else if (mode == "LOOP") {
            // getObject gives null both when the field is absent and when it is no object.
            const auto parameters = body->getObject("parameters");
            if (!parameters) {
                throw Poco::NotFoundException("missing field", "parameters");
            }
            (void)core->requestLoop(loopConfig(parameters));
        }
        // The core's return codes are dropped: 200 means the request was accepted, not that the
        // loop already runs.
        return HTTPResponse::HTTP_OK;
    });
}

void PutVolumeConfig::run() {
    runPut(request(), response(), [this](const Poco::JSON::Object::Ptr& body) {
        // Signed, so -1 converts and is refused by the range check below.
        const int volume = field<int>(body, "volume");
        if (volume < 0 || volume > 100) {
            poco_error(apiLogger(), "volume outside range (0 ..100)");
            // Returned, not thrown: runPut then leaves keep-alive alone, which works because the
            // body has been read to its end.
            return HTTPResponse::HTTP_BAD_REQUEST;
        }
        core->setVolume(volume);
        return HTTPResponse::HTTP_OK;
    });
}

void GetStatsHandler::run() {
    // One copy serves the whole answer, so mode and values belong together.
    const LoopStats stats = core->getStats();
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    if (stats.mode == LoopMode::SILENT) {
        json->set("mode", "SILENT");
    } else {
        Poco::JSON::Object::Ptr values = new Poco::JSON::Object;
        values->set("samplesIn", static_cast<Poco::UInt64>(stats.samplesIn));
        values->set("level", stats.avgDelay);
        values->set("levelMin", stats.levelMin);
        values->set("levelMax", stats.levelMax);
        values->set("x-resamplerDelay", stats.resamplerDelay);
        values->set("samplesOut", static_cast<Poco::UInt64>(stats.samplesOut));
        values->set("totalComp", static_cast<Poco::UInt64>(stats.totalComp));
        values->set("xrunsIn", stats.xrunsIn);
        values->set("xrunsOut", stats.xrunsOut);
        json->set("mode", "LOOP");
        // The enum's number is part of the API: 0 settling, 1 steady, 2 recovery. SILENT took the
        // other branch.
        json->set("loopMode", static_cast<int>(stats.mode));
        json->set("stats", values);
    }
    // Rendered before sending because the header needs its length in bytes.
    const std::string text = vela::jsonToString(json, 0);
    response().setStatus(HTTPResponse::HTTP_OK);
    response().setContentType("application/json");
    response().setContentLength(static_cast<std::streamsize>(text.size()));
    response().send() << text;
}

} // namespace vela::loop
