/*
 * Finds out with one GET whether a source is online and which entries it offers, and keeps the
 * answer in the probe until a later one replaces it. refresh() runs exchange() and turns its
 * exceptions into failure text. exchange() checks the URI, has HttpMethod::performRequest deal
 * with redirects and authentication, then judges the status and content type. A playlist body is
 * parsed into locals that are stored at the very end, so an exchange that breaks off leaves the
 * earlier playlist in place.
 */
#include "HttpProbe.h"

#include "HttpMethod.h"
#include "M3uPlaylistParser.h"
#include "ObjectBase.h"
#include "PlsPlaylistParser.h"
#include "QuotedText.h"
#include "RemotePlaylistReader.h"
#include "UrlText.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Timespan.h>

#include <exception>
#include <string>
#include <variant>

namespace vela {

namespace {

constexpr int kMaxRedirects = 10;

// Query and user info stay as given; exchange() takes the request target and the credentials from
// them.
Poco::URI withRootPath(const Poco::URI& uri) {
    Poco::URI copy(uri);
    if (copy.getPath().empty()) {
        copy.setPath("/");
    }
    return copy;
}

} // namespace

// The logger is held by reference, so it has to outlive the probe.
HttpProbe::HttpProbe(const ObjectBase& owner, const Poco::URI& uri)
    : logger(owner.getLogger()),
      uri(withRootPath(uri)) {}

// Poco::Exception derives from std::exception, so its handler has to come first for displayText()
// to be used.
void HttpProbe::refresh() {
    try {
        exchange();
    } catch (const Poco::Exception& e) {
        // Unreachable for now (the network library's exceptions): the state
        // stays as the last answer left it.
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
}

void HttpProbe::exchange() {
    if (hasControlCharacter(uri)) {
        logger.error("url refused: control character in '%s'", quotedText(uri.toString()));
        online = false;
        failure = "control character in the url";
        return;
    }
    std::unique_ptr<Poco::Net::HTTPClientSession> session(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
    // performRequest gives the sessions of later hops this same timeout.
    session->setTimeout(Poco::Timespan(30, 0));

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, requestTargetOf(uri),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!options.empty()) {
        const auto headers = options.find("headers");
        if (headers != options.end()) {
            try {
                for (const auto& header : std::get<std::map<std::string, std::string>>(headers->second)) {
                    request.add(header.first, header.second);
                }
            } catch (const std::bad_variant_access& e) {
                // std::get throws before the loop starts, so a value of another type adds no
                // header and the request still goes out.
                logger.error("error http headers: %s", vela::quotedText(e.what()));
            }
        }
    }

    Poco::Net::HTTPCredentials credentials;
    credentials.fromURI(uri);
    std::unique_ptr<Poco::Net::HTTPResponse> response;
    // The body belongs to the last hop's session: read it while `session` lives.
    // The socket named to the cut is released before its session closes it.
    struct Release {
        HttpCut& cut;
        ~Release() { cut.release(); }
    } release{httpCut};
    std::istream& body = HttpMethod::performRequest(session, request, credentials, response, kMaxRedirects, &httpCut);

    if (response->getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        online = false;
        // A status of 520 shows up here as 500, since performRequest maps 512 to 599 to that
        // value.
        failure = "HTTP status " + std::to_string(static_cast<int>(response->getStatus())) + " " +
                  quotedText(response->getReason());
        return;
    }
    const std::string contentType = response->getContentType();
    // Without a content type the source counts as online, but playlist, parser and type stay those
    // of an earlier answer.
    if (contentType.empty()) {
        online = true;
        failure.clear();
        logger.error("content-type not found in '%s'", quotedText(uri.toString()));
        return;
    }

    const SourceType type = guessSourceType(uri, contentType);
    std::shared_ptr<PlaylistParser> nextParser = parser;
    Playlist nextPlaylist;
    if (type == STREAM) {
        nextPlaylist.addEntry(uri);
    } else {
        // The stored parser is used again while the type stays the same; a change of type needs a
        // new one.
        if (type != sourceType || !nextParser) {
            nextParser = type == M3U ? std::shared_ptr<PlaylistParser>(std::make_shared<M3uPlaylistParser>())
                                     : std::shared_ptr<PlaylistParser>(std::make_shared<PlsPlaylistParser>());
        }
        nextPlaylist = *RemotePlaylistReader::read(body, *nextParser, uri, logger);
    }
    // Only a complete answer changes the state; a cut one is not complete.
    httpCut.check();
    online = true;
    failure.clear();
    parser = nextParser;
    playlist = nextPlaylist;
    sourceType = type;
}

} // namespace vela
