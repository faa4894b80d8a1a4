// The HTTP and HTTPS half of the downloader: one session for the playlist
// and its files, every body through the checked copy.
#include "common/DownloadFile.h"
#include "common/MediaDownloader.h"

#include "Exception.h"
#include "HttpBodyReader.h"
#include "HttpMethod.h"
#include "HttpSessionInput.h"
#include "QuotedText.h"
#include "UrlText.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

/// The playlist just downloaded, at most MAX_PLAYLIST_BYTES: read whole, so
/// that its log line gives its length.
std::string fileText(const std::string& path) {
    // Binary mode keeps the bytes as they are on disk, so the logged length agrees with the file
    // size. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Copies the body of the response just read into `file`.
vela::HttpBodyReader::Result copyBody(Poco::Net::HTTPClientSession& session, const Poco::Net::HTTPResponse& response,
                                      DownloadFile& file, std::uint64_t limit,
                                      std::chrono::milliseconds lowSpeedWindow) {
    std::ostream out(&file);
    vela::HttpBodyReader::Result result;
    {
        vela::HttpSessionInput input(session);
        result =
            vela::HttpBodyReader(input, response, MediaDownloader::SESSION_TIMEOUT, lowSpeedWindow).copyTo(out, limit);
    }
    // finish() stands first in the condition so that it runs whatever the copy gave. Its failure
    // replaces only COMPLETE; an earlier reason such as TOO_LONG is kept for the caller.
    if (!file.finish() && result == vela::HttpBodyReader::Result::COMPLETE) {
        result = vela::HttpBodyReader::Result::WRITE_FAILED;
    }
    return result;
}

} // namespace

// Goes by the discard flag and not by the exception's type, since a cut connection can surface as
// different network errors. Without a discard the exception passes on unchanged.
void MediaDownloader::synchronizeHttp() {
    try {
        mirrorHttp();
    } catch (const Poco::Exception&) {
        // The discard's cut, or what the socket it shut down gave.
        if (!isDiscarded()) {
            throw;
        }
        logDiscard();
    }
}

// Requests the playlist, accepts it, then requests each missing file. `session`, `credentials` and
// `response` are shared by all these requests, so each answer must be read to its end, or the
// session reset, before the next request.
void MediaDownloader::mirrorHttp() {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (scheme == "https") {
        session = std::make_unique<Poco::Net::HTTPSClientSession>(url.getHost(), url.getPort());
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>(url.getHost(), url.getPort());
    }
    // Poco::Timespan counts in microseconds when given one number: 20 s becomes 20000000.
    session->setTimeout(Poco::Timespan(std::chrono::microseconds(SESSION_TIMEOUT).count()));
    if (isDiscarded()) {
        logDiscard();
        return;
    }
    Poco::Net::HTTPCredentials credentials(username, password);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, vela::requestTargetOf(url),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!userAgent.empty()) {
        request.set("User-Agent", userAgent);
    }
    Poco::URI shown(url);
    // Cleared in a copy, so that a login written in the URL does not reach the log.
    shown.setUserInfo("");
    poco_information_f1(logger, "Will try to download playlist. Using url: %s", vela::quotedText(shown.toString()));
    std::unique_ptr<Poco::Net::HTTPResponse> response;
    // The socket named to the cut is released before its session closes it.
    struct Release {
        vela::HttpCut& cut;
        // Runs on every way out of mirrorHttp, exceptions included. Locals are destroyed in
        // reverse order, so `release` has to stay declared below `session`.
        ~Release() { cut.release(); }
    } release{httpCut};
    vela::HttpMethod::performRequest(session, request, credentials, response, 10, &httpCut);
    const int status = response->getStatus();
    // Only 200 is accepted, and it is checked before the temporary playlist is opened, so an error
    // page is never stored as a playlist. No reset is needed here: the exception ends the session.
    if (status != Poco::Net::HTTPResponse::HTTP_OK) {
        const std::string text = Poco::format("playlist download failed with status %d", status);
        poco_error(logger, text);
        throw vela::InputOutputException(text);
    }
    // The body goes to the temporary name; the stored playlist stays as it is until acceptPlaylist
    // has parsed the new one.
    DownloadFile playlist(temporaryPlaylist, discarded);
    const vela::HttpBodyReader::Result playlistResult =
        copyBody(*session, *response, playlist, MAX_PLAYLIST_BYTES, lowSpeedWindow);
    // A socket shut down by the cut reads as the end of a body.
    httpCut.check();
    switch (playlistResult) {
    case vela::HttpBodyReader::Result::COMPLETE:
        break;
    case vela::HttpBodyReader::Result::TOO_LONG:
        throw vela::InputOutputException("playlist larger than 1 MiB");
    // The remaining results, WRITE_FAILED among them, share one text. A discard is sorted out
    // first, because it ends the refresh without an error.
    default:
        if (isDiscarded()) {
            logDiscard();
            std::remove(temporaryPlaylist.c_str());
            return;
        }
        throw vela::InputOutputException("playlist: incomplete download");
    }
    const std::uintmax_t size = std::filesystem::file_size(temporaryPlaylist);
    if (size > 0) {
        poco_information_f2(logger, "%s - playlist size: %?u", playlistPath, size);
    } else {
        poco_warning(logger, "Warning: empty playlist content!");
    }
    // Has to come before the files are fetched, as their requests reuse `response`.
    for (const auto& field : *response) {
        poco_information_f2(logger, "HTTP Response header field -> %s: %s", vela::quotedText(field.first),
                            vela::quotedText(field.second));
    }
    // Logged before acceptPlaylist, which stores the list with its entries renamed; the log thus
    // shows what the server sent.
    poco_information_f1(logger, "HTTP Response Body: %s", vela::quotedText(fileText(temporaryPlaylist)));
    acceptPlaylist();

    const std::string serverDir = serverDirectoryOf(url);
    // The callback's text fails one file and the loop goes on, while an exception from
    // performRequest or the cut's check ends the whole refresh.
    fetchMissingFiles("downloaded '%s' from HTTP '%s' on path %s", serverDir,
                      [&](const std::string& name, DownloadFile& file, std::uint64_t room) {
                          poco_information_f2(logger, "downloading entry %s from playlist %s...",
                                              vela::quotedText(name), vela::quotedText(serverDir));
                          // A name is a path: "?" and "#" in it are no query or fragment.
                          std::string target;
                          // "/music/" and "a?b #1.mp3" give "/music/a%3Fb%20%231.mp3". The '/' is
                          // not in the reserved set given, so the directories stay separated. A
                          // '%' is encoded as well, so the name must not be encoded beforehand.
                          Poco::URI::encode(serverDir + name, "?#", target);
                          Poco::Net::HTTPRequest fileRequest(Poco::Net::HTTPRequest::HTTP_GET, target,
                                                             Poco::Net::HTTPMessage::HTTP_1_1);
                          if (!userAgent.empty()) {
                              fileRequest.set("User-Agent", userAgent);
                          }
                          vela::HttpMethod::performRequest(session, fileRequest, credentials, response, 10, &httpCut);
                          const int fileStatus = response->getStatus();
                          if (fileStatus != Poco::Net::HTTPResponse::HTTP_OK) {
                              // The unread body must not pass for the next answer.
                              session->reset();
                              // Any status but 200 fails this file alone; nothing has been written
                              // to `file` yet.
                              return Poco::format("%s: Download failed with status %d\n", name, fileStatus);
                          }
                          const vela::HttpBodyReader::Result result =
                              copyBody(*session, *response, file, room, lowSpeedWindow);
                          // As for the playlist, the cut is checked before the result is believed:
                          // otherwise a body ended by a discard could count as complete and the
                          // file be renamed into place.
                          httpCut.check();
                          if (result != vela::HttpBodyReader::Result::COMPLETE) {
                              // The copy may have stopped in the middle of the body, for instance
                              // at `room`. Closing the connection drops the rest, and the next
                              // request opens a new one.
                              session->reset();
                              return Poco::format("%s: incomplete download\n", name);
                          }
                          return std::string();
                      });
}
