#include "local-api/SetCurrentChannelHandler.h"

#include "common/ExceptionText.h"
#include "common/ScalarText.h"
#include "player/ChannelList.h"
#include "player/PlayerControl.h"

#include "Exception.h"
#include "JsonUtil.h"
#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

std::string SetCurrentChannelHandler::readBody() {
    const std::string tooLarge = "request body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    if (request().hasContentLength() && request().getContentLength64() > static_cast<Poco::Int64>(kMaxBodyBytes)) {
        throw vela::InvalidArgumentsException(tooLarge);
    }
    // Byte by byte: the stream returns what has arrived, so a trickling body
    // is abandoned at the next byte once the server stops, or ends when the
    // stop shuts the connection down.
    std::streambuf& in = *request().stream().rdbuf();
    std::string body;
    try {
        for (int c = in.sbumpc(); c != std::char_traits<char>::eof(); c = in.sbumpc()) {
            if (body.size() == kMaxBodyBytes) {
                throw vela::InvalidArgumentsException(tooLarge);
            }
            if (context->stopping) {
                throw vela::InvalidStateException("the server is stopping");
            }
            body.push_back(static_cast<char>(c));
        }
    } catch (const Poco::IOException&) {
        // A byte that comes after the stop shut the connection resets it: the
        // stop, not the peer, ended the read.
        if (!context->stopping) {
            throw;
        }
    }
    if (context->stopping) {
        throw vela::InvalidStateException("the server is stopping");
    }
    return body;
}

void SetCurrentChannelHandler::run() {
    Poco::Logger& logger = Poco::Logger::get("local-api");
    try {
        std::string body;
        try {
            body = readBody();
        } catch (...) {
            bodyRead();
            throw;
        }
        bodyRead();
        const Poco::JSON::Object::Ptr object = vela::jsonParse(body);
        if (object.isNull()) {
            throw vela::InvalidArgumentsException("the body is not a JSON object");
        }
        // Null, objects and arrays are refused; a number becomes its text.
        const std::string id = scalarText(object->get("id"));
        PlayerControlUse player;
        const std::optional<Channel> found = context->services.channelList().findChannel(id);
        if (!found) {
            response().setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response().send();
            return;
        }
        const Channel& channel = *found;
        // The stored configuration cannot hold it: refused before anything changes.
        channel.checkControlCharacters();
        player->setCurrentChannel(channel, kChannelChangeByLocalApi);
        response().setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
        response().send();
    } catch (const std::exception& e) {
        poco_error_f1(logger, "malformed request. exception was '%s'", vela::quotedText(exceptionText(e)));
        // What is left of the body is not read: the connection ends here.
        response().setKeepAlive(false);
        response().setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        response().send();
    }
}
