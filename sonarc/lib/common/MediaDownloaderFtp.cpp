// The FTP half of the downloader: each address of the host in turn, then the
// playlist and its files over one control connection. A transfer counts only
// with the server's completion reply, so a dropped data connection fails it.
// All of it ends by a deadline, and at once when the downloader is discarded.
#include "common/DownloadFile.h"
#include "common/FtpClient.h"
#include "common/MediaDownloader.h"
#include "common/NameResolver.h"

#include "Exception.h"
#include "LowSpeedRule.h"
#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

// Shared by the playlist and the listed files, so a slow transfer gives the same text in both.
std::string tooSlowText(std::chrono::milliseconds lowSpeedWindow) {
    return "download too slow, " + vela::LowSpeedRule::describe(lowSpeedWindow);
}

} // namespace

// Tries the addresses in the order the lookup gave them and returns the first client that could be
// built. A failed address only leaves its text in `failure`, where the next one overwrites it:
// after three failures the exception names the third address.
std::unique_ptr<FtpClient> MediaDownloader::connectFtp(const FtpWaits& waits) {
    const std::string& host = url.getHost();
    const std::vector<Poco::Net::IPAddress> addresses =
        resolver ? resolver(host)
                 : NameResolver::resolve(host, httpCut.lookup(),
                                         std::min(FtpWaits::Clock::now() + waits.stepTimeout, waits.deadline));
    // An empty list can also come from a discard. That case is thrown as FtpConnectionError,
    // because synchronizeFtp swallows this type alone, and only once the downloader is discarded.
    if (addresses.empty()) {
        if (isDiscarded()) {
            throw FtpConnectionError("FTP lookup of " + host + ": stopped");
        }
        throw vela::NotFoundException("could not resolve host " + host);
    }
    std::string failure;
    for (const Poco::Net::IPAddress& address : addresses) {
        poco_information_f1(logger, "trying FTP download from %s ...", address.toString());
        try {
            if (scheme != "ftp") {
                throw vela::UnsupportedException("Sorry, FTPS is not supported.");
            }
            return std::make_unique<FtpClient>(Poco::Net::SocketAddress(address, url.getPort()), waits);
        } catch (const FtpConnectionError& e) {
            // After a discard the remaining addresses must not be tried, so the loop is left at
            // once.
            if (isDiscarded()) {
                throw;
            }
            failure = Poco::format("exception connecting to %s: what=%s", address.toString(), std::string(e.what()));
        } catch (const Poco::Exception& e) {
            failure = Poco::format("exception connecting to %s: code=%d msg=%s", address.toString(), e.code(),
                                   e.displayText());
        } catch (const std::exception& e) {
            failure = Poco::format("exception connecting to %s: what=%s", address.toString(), std::string(e.what()));
        }
    }
    // Reached only when every address failed; the list was not empty, so `failure` has been set.
    throw vela::Exception(failure);
}

// Writes blocks to `file` until receive() answers 0. Both outcomes of the loop then go through
// endDownload(), because the client is used again for the next file and must be done with this
// transfer first.
MediaDownloader::FtpCopy MediaDownloader::fetchFtp(FtpClient& client, const std::string& remote, DownloadFile& file,
                                                   std::uint64_t limit) {
    std::ostream out(&file);
    client.beginDownload(remote);
    char buffer[8192];
    std::uint64_t copied = 0;
    FtpCopy result = FtpCopy::COMPLETE;
    for (;;) {
        const long n = client.receive(buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        // A read that failed (a time-out, a reset) is no end of file.
        if (n < 0) {
            result = n == FtpClient::TOO_SLOW ? FtpCopy::TOO_SLOW : FtpCopy::INCOMPLETE;
            break;
        }
        // Tested before the write, so `file` never gets more than `limit` bytes, and a transfer of
        // exactly `limit` bytes still passes: with a limit of 100 and 60 copied, a block of 40 is
        // written, one of 41 gives TOO_LONG.
        if (copied + static_cast<std::uint64_t>(n) > limit) {
            result = FtpCopy::TOO_LONG;
            break;
        }
        if (!out.write(buffer, n)) {
            result = FtpCopy::INCOMPLETE;
            break;
        }
        copied += static_cast<std::uint64_t>(n);
    }
    if (result != FtpCopy::COMPLETE) {
        try {
            client.endDownload();
        } catch (const FtpConnectionError&) {
            throw;
        } catch (const vela::InputOutputException&) {
            // The transfer was given up on; its reply says so.
        }
        return result;
    }
    // The completion reply comes before finish(): a failed completion throws here and the file is
    // never finished, even though all its data seemed to arrive.
    client.endDownload();
    return file.finish() ? FtpCopy::COMPLETE : FtpCopy::INCOMPLETE;
}

void MediaDownloader::synchronizeFtp() {
    // The deadline is fixed once, so lookup, connection, playlist and all files draw on the same
    // time rather than each getting its own.
    const FtpWaits waits{ftpStepTimeout, lowSpeedWindow, FtpWaits::Clock::now() + ftpDeadline, discarded};
    try {
        mirrorFtp(waits);
    } catch (const FtpConnectionError&) {
        // A discard ends the dialog wherever it is.
        if (!isDiscarded()) {
            throw;
        }
        logDiscard();
        // The exception skipped mirrorFtp's own clean-up, so a partly fetched playlist is removed
        // here. When there is none, the failed removal is ignored.
        std::remove(temporaryPlaylist.c_str());
    }
}

void MediaDownloader::mirrorFtp(const FtpWaits& waits) {
    const std::string serverDir = serverDirectoryOf(url);
    const std::string& urlPath = url.getPath();
    // "/music/list.m3u" gives "list.m3u". Without a '/', rfind answers npos, npos + 1 wraps to 0
    // and the whole path is the name.
    const std::string remotePlaylist = urlPath.substr(urlPath.rfind('/') + 1);
    std::unique_ptr<FtpClient> client = connectFtp(waits);
    if (!username.empty()) {
        client->login(username, password);
    }
    if (isDiscarded()) {
        logDiscard();
        return;
    }
    // Called for its exception when the reserve is reached; the number is not needed, as the
    // playlist has its own bound.
    spaceForTransfer();
    // Binary type keeps the server from converting line ends, which would alter media files.
    client->setBinary();
    // Done once for the connection: the playlist and its entries are then requested by bare name.
    client->changeDirectory(serverDir);
    DownloadFile playlist(temporaryPlaylist, discarded);
    switch (fetchFtp(*client, remotePlaylist, playlist, MAX_PLAYLIST_BYTES)) {
    case FtpCopy::COMPLETE:
        break;
    case FtpCopy::TOO_LONG:
        throw vela::InputOutputException("playlist larger than 1 MiB");
    case FtpCopy::TOO_SLOW:
        throw vela::InputOutputException("playlist: " + tooSlowText(lowSpeedWindow));
    case FtpCopy::INCOMPLETE:
        // A transfer stopped by a discard also shows as INCOMPLETE; it ends quietly instead of
        // being reported as an error.
        if (isDiscarded()) {
            logDiscard();
            std::remove(temporaryPlaylist.c_str());
            return;
        }
        throw vela::InputOutputException("playlist: incomplete download");
    }
    const std::uintmax_t size = std::filesystem::file_size(temporaryPlaylist);
    if (size > 0) {
        poco_notice_f2(logger, "%s - playlist size: %?u", playlistPath, size);
    } else {
        // An empty playlist is no failure: it is accepted below like any other.
        poco_warning(logger, "Warning: empty playlist content!");
    }
    acceptPlaylist();

    // Text returned by the callback fails one file and lets the loop go on to the next; an
    // exception leaves the loop and ends the refresh.
    fetchMissingFiles("downloaded '%s' from FTP %s on dir %s", serverDir,
                      [&](const std::string& name, DownloadFile& file, std::uint64_t room) {
                          poco_information_f2(logger, "downloading entry %s from FTP playlist %s...",
                                              vela::quotedText(name), vela::quotedText(serverDir));
                          try {
                              switch (fetchFtp(*client, name, file, room)) {
                              case FtpCopy::COMPLETE:
                                  break;
                              case FtpCopy::TOO_SLOW:
                                  return name + ": " + tooSlowText(lowSpeedWindow) + "\n";
                              // Covers TOO_LONG too, so a file larger than `room` is reported as
                              // incomplete.
                              default:
                                  return Poco::format("%s: incomplete download\n", name);
                              }
                          } catch (const FtpConnectionError&) {
                              // Nothing more can be asked of the server; a
                              // discard is the loop's to report.
                              if (isDiscarded()) {
                                  return Poco::format("%s: incomplete download\n", name);
                              }
                              throw;
                          } catch (const vela::InputOutputException& e) {
                              // A refused transfer or failed completion costs this entry only; the
                              // control connection still serves the next name.
                              return std::string(e.what()) + "\n";
                          } catch (const Poco::Exception& e) {
                              return e.displayText() + "\n";
                          }
                          return std::string();
                      });
    // Skipped when fetchMissingFiles throws for failed files; the client is then just destroyed.
    client->quit();
}
