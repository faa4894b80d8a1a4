#pragma once

#include "common/Storage.h"

#include "HttpCut.h"
#include "ReturnCode.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DownloadFile;
class FtpClient;
struct FtpWaits;

namespace Poco {
class Logger;
} // namespace Poco

/// Keeps one working directory in step with one remote playlist (http,
/// https or ftp): the playlist and every file it lists, nothing else. Every
/// name the server gives must be a plain file name, every transfer is
/// bounded in size and time (the low-speed rule, whose window is the
/// "tarnbox.lowSpeedWindow" timing, ends a transfer too slow to wait for),
/// and only complete files reach their final names. refresh() runs on one
/// thread at a time; discard() and getLastErrorText() from any thread.
class MediaDownloader {
public:
    using Resolver = std::function<std::vector<Poco::Net::IPAddress>(const std::string& host)>;

    static constexpr std::uint64_t MAX_PLAYLIST_BYTES = 1024 * 1024;
    static constexpr std::chrono::seconds SESSION_TIMEOUT{20};
    /// For the whole of a refresh's work on an FTP server; what stays undone
    /// is done by the next refresh.
    static constexpr std::chrono::minutes FTP_DEADLINE{30};
    static constexpr std::uint64_t UNLIMITED_TRANSFER = UINT64_MAX;

    /// A login given beside the URL: used byte for byte, where the URL's
    /// user information is decoded and split at its first ':'.
    struct Credentials {
        std::string username;
        std::string password;
    };

    /// Logs in with `credentials` when their user name is not empty, else
    /// with the URL's user information. Throws vela::UnsupportedException for
    /// a scheme other than http, https or ftp, vela::InvalidArgumentsException
    /// for a URL holding a control character where it would be sent as it is
    /// (vela::hasControlCharacter; for ftp also in the decoded path), for a
    /// control character in `credentials`, and, for http and https, for a ':'
    /// in their user name (basic authorization cannot carry it),
    /// vela::AlreadyExistsException when `workDir` is not a directory. Reads
    /// the playlist stored by an earlier run, so a failed first refresh keeps
    /// its files.
    MediaDownloader(const Poco::URI& url, const std::string& workDir, const std::string& playlistName,
                    std::shared_ptr<Storage> storage, const Credentials& credentials = {});
    ~MediaDownloader();
    MediaDownloader(const MediaDownloader&) = delete;
    MediaDownloader& operator=(const MediaDownloader&) = delete;

    /// Sent as "User-Agent" with every HTTP request; set before the first refresh.
    void setUserAgent(const std::string& agent);
    /// Test seam: how ftp hosts become addresses (by default NameResolver,
    /// within a step's time-out, ended by a discard).
    void setResolver(Resolver resolver);
    /// Test seam: an FTP step's time-out (a connection, a whole reply, a
    /// block of data; SESSION_TIMEOUT by default) and the deadline of a
    /// refresh's FTP work (FTP_DEADLINE by default).
    void setFtpTimes(std::chrono::milliseconds stepTimeout, std::chrono::milliseconds deadline);
    /// For good: a refresh stops at its next block or file; an HTTP request
    /// or a name lookup in progress is cut at once.
    void discard();
    /// One synchronisation: OK, or E_IO with the reason in getLastErrorText().
    vela::ReturnCode refresh();
    /// The text of the last failed refresh, "" after a good one; at most
    /// FailureList::MAX_BYTES.
    std::string getLastErrorText() const;

    /// A name from a playlist that may become a file of a folder: no path, no
    /// control character. (It must not be one of the mirror's own names
    /// either: isOwnName.)
    static bool isPlainFileName(const std::string& name);
    /// Where the transfer of a listed `name` runs until it is complete: "__"
    /// and the hex SHA-1 of the name, so that it fits wherever the name fits
    /// and the clean-up takes a left-over.
    static std::string temporaryNameOf(const std::string& name);

private:
    /// mirrorHttp; a discard ends it as done.
    void synchronizeHttp();
    void mirrorHttp();
    void synchronizeFtp();
    void mirrorFtp(const FtpWaits& waits);
    std::unique_ptr<FtpClient> connectFtp(const FtpWaits& waits);
    enum class FtpCopy { COMPLETE, TOO_LONG, INCOMPLETE, TOO_SLOW };
    /// Fetches `remote` into `file`; throws vela::InputOutputException for a
    /// refused transfer or a failed completion, FtpConnectionError when the
    /// control connection is lost.
    FtpCopy fetchFtp(FtpClient& client, const std::string& remote, DownloadFile& file, std::uint64_t limit);
    /// A name the mirror keeps for itself in the working directory: the
    /// playlist, its temporary names, a transfer's temporary name. A listed
    /// one would be overwritten, or taken for a file already fetched.
    bool isOwnName(const std::string& name) const;
    /// Parses the playlist at `path` into names; throws for a refused name or
    /// a file over the bound.
    std::vector<std::string> parsePlaylist(const std::string& path);
    /// Parses the playlist just fetched to `temporaryPlaylist`, stores it
    /// naming each entry as its file is stored, and takes its names.
    void acceptPlaylist();
    /// Bytes a transfer may write now; throws when the reserve is reached.
    std::uint64_t spaceForTransfer();
    /// Fills `file` with the file `name`, writing at most `room` bytes;
    /// answers "" when the file is complete, else the error's line.
    using FetchFile = std::function<std::string(const std::string& name, DownloadFile& file, std::uint64_t room)>;
    /// Fetches each listed file the folder lacks: a complete one is renamed
    /// into place and logged with `doneFormat` (name, host, `serverDir`), a
    /// failed one removed, a name that cannot be a file of the folder noted
    /// without a transfer. Stops at a discard; then throws the errors, the
    /// first ones named (FailureList).
    void fetchMissingFiles(const std::string& doneFormat, const std::string& serverDir, const FetchFile& fetch);
    void cleanup();
    /// The URL path without its last segment, ending in "/".
    static std::string serverDirectoryOf(const Poco::URI& uri);
    /// `message`, the log's line, quotes the failure (quotedText masks);
    /// `text`, the failure's whole text, is masked once for the status.
    void noteFailure(const std::string& message, const std::string& text);
    bool isDiscarded() const noexcept { return discarded.load(); }
    void logDiscard();

    Poco::Logger& logger;
    const Poco::URI url;
    const std::string workDir;
    const std::string playlistName;
    const std::string playlistPath;
    const std::string temporaryPlaylist;
    const std::shared_ptr<Storage> storage;
    const std::string scheme;
    std::string username;
    std::string password;
    std::string userAgent;
    Resolver resolver;
    std::chrono::milliseconds ftpStepTimeout{SESSION_TIMEOUT};
    std::chrono::milliseconds ftpDeadline{FTP_DEADLINE};
    // Of every transfer, HTTP body or FTP data.
    const std::chrono::milliseconds lowSpeedWindow;
    std::atomic<bool> discarded{false};
    /// Cut by discard(); never withdrawn. Its lookup serves the FTP host too.
    vela::HttpCut httpCut;
    // The names of the last accepted playlist; `fileListKnown` stays false
    // until one was read, so a failed refresh never cleans against nothing.
    std::vector<std::string> fileList;
    bool fileListKnown = false;
    std::string lastErrorMessage;
    int repeatCount = 0;
    mutable std::mutex errorMutex;
    std::string lastErrorText; // Protected by errorMutex
};
