/*
 * Mirrors the files that a playlist on an HTTP or FTP server names into a local folder. The
 * constructor checks the URL and credentials and reloads the stored playlist; after that refresh()
 * drives the work: it synchronizes by scheme, then cleanup() deletes what the list does not name.
 * acceptPlaylist() makes a downloaded playlist the current one, and fetchMissingFiles() gets the
 * files not yet there, each through a temporary name and a rename. Failures reach refresh() as
 * exceptions; it keeps their text for getLastErrorText() and returns a code.
 */
#include "common/MediaDownloader.h"

#include "common/DownloadFile.h"
#include "common/FailureList.h"
#include "common/RenameWriter.h"
#include "timings/Timings.h"

#include "Exception.h"
#include "LogRedaction.h"
#include "QuotedText.h"
#include "UrlText.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

MediaDownloader::MediaDownloader(const Poco::URI& url, const std::string& workDir, const std::string& playlistName,
                                 std::shared_ptr<Storage> storage, const Credentials& credentials)
    : logger(Poco::Logger::get("downloader")),
      url(url),
      workDir(workDir),
      playlistName(playlistName),
      playlistPath(workDir + "/" + playlistName),
      temporaryPlaylist(workDir + "/__" + playlistName),
      storage(std::move(storage)),
      scheme(Poco::toLower(url.getScheme())),
      lowSpeedWindow(timings::get(Timing::tarnboxLowSpeedWindow)) {
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        throw vela::UnsupportedException("scheme must be http or https");
    }
    // A control character would end a request line or an FTP command early.
    // FTP sends the path decoded, so a "%0D%0A" there is one too.
    if (vela::hasControlCharacter(url) || (scheme == "ftp" && vela::hasControlCharacter(url.getPath()))) {
        throw vela::InvalidArgumentsException("control character in the URL");
    }
    if (vela::hasControlCharacter(credentials.username)) {
        throw vela::InvalidArgumentsException("control character in username");
    }
    if (vela::hasControlCharacter(credentials.password)) {
        throw vela::InvalidArgumentsException("control character in password");
    }
    // HTTP Basic authentication joins name and password with a colon and the server splits at the
    // first one: name "a:b" with password "c" would arrive as "a" with "b:c".
    if (scheme != "ftp" && credentials.username.find(':') != std::string::npos) {
        throw vela::InvalidArgumentsException("colon in username not allowed for http");
    }
    std::error_code error;
    if (fs::exists(workDir, error) && !fs::is_directory(workDir, error)) {
        throw vela::AlreadyExistsException("workdir '" + workDir + "' exists and is not a directory");
    }
    // Given credentials win over user information in the URL; a password given without a username
    // is ignored.
    if (credentials.username.empty()) {
        Poco::Net::HTTPCredentials::extractCredentials(url, username, password);
    } else {
        username = credentials.username;
        password = credentials.password;
    }
    fs::create_directories(workDir);
    // A readable stored list lets cleanup() work even when the first refresh fails. One that is
    // refused leaves fileListKnown alone, so that nothing is deleted on its account.
    if (fs::exists(playlistPath, error)) {
        try {
            fileList = parsePlaylist(playlistPath);
            fileListKnown = true;
        } catch (const std::exception& e) {
            poco_warning_f2(logger, "stored playlist '%s' not used: %s", playlistPath, vela::quotedText(e.what()));
        }
    }
}

MediaDownloader::~MediaDownloader() = default;

void MediaDownloader::setUserAgent(const std::string& agent) {
    userAgent = agent;
}

void MediaDownloader::setResolver(Resolver replacement) {
    resolver = std::move(replacement);
}

void MediaDownloader::setFtpTimes(std::chrono::milliseconds stepTimeout, std::chrono::milliseconds deadline) {
    ftpStepTimeout = stepTimeout;
    ftpDeadline = deadline;
}

void MediaDownloader::discard() {
    // Set before the cut, so that a transfer ended by it already finds the flag.
    discarded = true;
    httpCut.cut();
}

// Takes the lock because the text may be replaced by a refresh on another thread.
std::string MediaDownloader::getLastErrorText() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    // Whatever the failure quotes, the answer that carries it stays small.
    return FailureList::fit(lastErrorText, FailureList::MAX_BYTES);
}

bool MediaDownloader::isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        // The cast keeps UTF-8 bytes from 0x80 up acceptable; as a signed char they would be
        // negative and count as control characters.
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

// Tells names this class uses for its own files in the folder. A playlist entry with such a name
// could overwrite the playlist or collide with another entry's transfer.
bool MediaDownloader::isOwnName(const std::string& name) const {
    if (name == playlistName || name == "__" + playlistName) {
        return true;
    }
    const auto tailIs = [&](std::size_t from, auto test) {
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(from), name.end(),
                           [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
    };
    // The stored playlist's temporary name while it is replaced (mkstemp's
    // six letters or digits after a dot).
    const std::size_t base = playlistName.size() + 1;
    // For "list.m3u" the base is 9 characters with the dot, so "list.m3u.a1B2c3" with its 15
    // matches.
    if (name.size() == base + 6 && name.compare(0, base, playlistName + ".") == 0 &&
        tailIs(base, [](unsigned char c) { return std::isalnum(c); })) {
        return true;
    }
    // A transfer's, in either case: the folder may be on a file system that ignores case.
    return name.size() == 42 && name.compare(0, 2, "__") == 0 &&
           tailIs(2, [](unsigned char c) { return std::isxdigit(c); });
}

std::string MediaDownloader::temporaryNameOf(const std::string& name) {
    // "__" + name would not fit for a name near the length limit.
    Poco::SHA1Engine digest;
    digest.update(name);
    // A SHA-1 digest has 40 hex digits, so the name has 42 characters however long `name` is;
    // isOwnName() tests for that length and must change with this.
    return "__" + Poco::DigestEngine::digestToHex(digest.digest());
}

// The path up to and including its last slash: "/media/list.m3u" gives "/media/", a path without a
// slash gives "/".
std::string MediaDownloader::serverDirectoryOf(const Poco::URI& uri) {
    const std::string& path = uri.getPath();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

void MediaDownloader::logDiscard() {
    Poco::URI shown(url);
    // User information may hold a password, which must not reach the log.
    shown.setUserInfo("");
    poco_information_f1(logger, "Will discard download: %s", vela::quotedText(shown.toString()));
}

vela::ReturnCode MediaDownloader::refresh() {
    try {
        if (scheme == "http" || scheme == "https") {
            synchronizeHttp();
        } else if (scheme == "ftp") {
            synchronizeFtp();
        } else {
            poco_error_f1(logger, "unable to download media with scheme='%s'", vela::quotedText(scheme));
        }
        // Inside the try block, so a folder that cannot be listed makes the refresh fail and the
        // last error is not cleared.
        cleanup();
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            lastErrorText.clear();
        }
        lastErrorMessage.clear();
        repeatCount = 0;
        return vela::ReturnCode::OK;
    } catch (const Poco::Exception& e) {
        noteFailure(
            Poco::format("Exception refreshing tracks. code=%d msg=%s", e.code(), vela::quotedText(e.displayText())),
            e.displayText());
    } catch (const std::exception& e) {
        noteFailure(Poco::format("Exception refreshing tracks. what=%s", vela::quotedText(e.what())), e.what());
    }
    // A refused playlist still lies under its temporary name; acceptPlaylist() removes it only on
    // success.
    std::remove(temporaryPlaylist.c_str());
    try {
        // Runs after a failure too, against the last accepted list; its own exception is only
        // logged, so the first failure stays the one reported.
        cleanup();
    } catch (const std::exception& e) {
        poco_error_f1(logger, "clean-up failed: %s", vela::quotedText(e.what()));
    }
    return vela::ReturnCode::E_IO;
}

void MediaDownloader::noteFailure(const std::string& message, const std::string& errorText) {
    // A library's text may quote a URL with its user information, and it is
    // reported in the instance's status; `message` quotes it, masked already.
    const std::string text = vela::redactPasswords(errorText);
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastErrorText = text;
    }
    if (message == lastErrorMessage) {
        ++repeatCount;
    } else {
        lastErrorMessage = message;
        repeatCount = 0;
    }
    // A new message has count 0 and is logged at once; the same one again is logged at its 10th,
    // 20th and so on repeat, or each time at debug level.
    if (logger.getLevel() >= Poco::Message::PRIO_DEBUG || repeatCount % 10 == 0) {
        poco_warning_f2(logger, "%s (repeaded %d times)", message, repeatCount);
    }
}

std::vector<std::string> MediaDownloader::parsePlaylist(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        poco_error(logger, "Error opening the file!");
        throw vela::InputOutputException("Error opening the file!");
    }
    std::error_code error;
    // When the size cannot be read, file_size returns the largest value of its type, so that case
    // is refused here as well.
    if (fs::file_size(path, error) > MAX_PLAYLIST_BYTES) {
        throw vela::InputOutputException("playlist larger than 1 MiB");
    }
    std::vector<std::string> names;
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        // Editors may save a playlist with a UTF-8 byte order mark; the
        // player's reader drops it too.
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);
        }
        // Also takes off the carriage return that getline leaves on lines ending in CR LF.
        Poco::trimInPlace(line);
        // Skips blank lines, and lines of one character with them, so a file with a one-character
        // name cannot be listed.
        if (line.size() < 2) {
            continue;
        }
        if (line.front() == '#') {
            poco_debug_f1(logger, "skip command: '%s'", vela::quotedText(line));
            continue;
        }
        if (!isPlainFileName(line) || isOwnName(line)) {
            // One bad line makes the whole answer suspect (an error page, a
            // hostile server): the last good list stays.
            throw vela::InputOutputException(Poco::format("playlist refused: invalid file name '%s'", line));
        }
        poco_debug_f1(logger, "found file name: '%s'", vela::quotedText(line));
        names.push_back(line);
    }
    // An empty list is valid, not an error: once it is accepted, cleanup() removes everything but
    // the playlist.
    if (names.empty()) {
        poco_information(logger, "Got empty Playlist content!");
    }
    return names;
}

void MediaDownloader::acceptPlaylist() {
    // Throws on a bad playlist before anything is replaced, so the stored file and fileList both
    // keep the last good list.
    std::vector<std::string> names = parsePlaylist(temporaryPlaylist);
    // The player keeps a line's leading blanks as part of a local name, so
    // the stored playlist names each entry as its file is stored.
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    // Written before fileList changes: if this throws, the list in memory still matches the stored
    // one.
    writeFileByRename(playlistPath, text);
    std::remove(temporaryPlaylist.c_str());
    fileList = std::move(names);
    fileListKnown = true;
}

std::uint64_t MediaDownloader::spaceForTransfer() {
    if (!storage) {
        return UNLIMITED_TRANSFER;
    }
    std::error_code error;
    const fs::space_info space = fs::space(storage->path, error);
    // Refusing equality too means a transfer gets at least one byte, and the unsigned subtraction
    // below cannot wrap: 500 available with a reserve of 200 leaves 300, while 200 available is
    // refused.
    if (error || space.available <= storage->reserve) {
        poco_warning(logger, "There's no space available to proceed with download!");
        throw vela::InputOutputException("Cannot download file - No space available!");
    }
    return space.available - storage->reserve;
}

// Fetches the listed files that the folder lacks. One file's failure does not stop the others; the
// failures are collected and thrown together at the end. A discard returns without throwing, and
// what was collected by then is dropped.
void MediaDownloader::fetchMissingFiles(const std::string& doneFormat, const std::string& serverDir,
                                        const FetchFile& fetch) {
    FailureList failures;
    for (const std::string& name : fileList) {
        const std::string finalPath = workDir + "/" + name;
        std::error_code error;
        // Presence alone counts, the content is not compared: a transfer gets its final name only
        // when complete. A name listed twice is fetched once, as the second entry finds the file.
        if (std::filesystem::exists(finalPath, error)) {
            continue;
        }
        if (isDiscarded()) {
            logDiscard();
            return;
        }
        // Measured anew for each file, since earlier ones used some of the space. Too little
        // throws out of the loop, because the files after it would fare no better.
        const std::uint64_t room = spaceForTransfer();
        // A name the folder cannot hold (too long) fails alone and costs no request.
        if (error) {
            failures.add(name + ": cannot create '" + finalPath + "': " + error.message() + "\n");
            continue;
        }
        const std::string temporaryPath = workDir + "/" + temporaryNameOf(name);
        // Made before the transfer: a folder in the way fails alone too.
        std::unique_ptr<DownloadFile> file;
        try {
            file = std::make_unique<DownloadFile>(temporaryPath, discarded);
        } catch (const vela::InputOutputException& e) {
            failures.add(name + ": " + e.what() + "\n");
            continue;
        }
        // An empty result means success; otherwise it is the text to report.
        std::string failure = fetch(name, *file, room);
        // Destroyed before the rename, so that whatever its destructor does to the file happens
        // under the temporary name.
        file.reset();
        if (failure.empty() && std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
            failure = Poco::FileException("cannot rename to " + finalPath).displayText() + "\n";
        }
        if (failure.empty()) {
            poco_information(logger, Poco::format(doneFormat, vela::quotedText(name), vela::quotedText(url.getHost()),
                                                  vela::quotedText(serverDir)));
            continue;
        }
        std::remove(temporaryPath.c_str());
        // Asked again because a discard during the transfer makes it fail; that is logged as a
        // discard, not reported as an error.
        if (isDiscarded()) {
            logDiscard();
            return;
        }
        failures.add(failure);
    }
    if (!failures.empty()) {
        throw vela::InputOutputException(failures.text());
    }
}

// Deletes every entry of the folder but the stored playlist and the files it lists. Temporary
// files left by an interrupted run go too, since parsePlaylist() lets no list name them.
void MediaDownloader::cleanup() {
    if (!fileListKnown) {
        // Nothing was ever listed here: keep what a former run fetched.
        return;
    }
    if (fileList.empty()) {
        poco_warning_f1(logger, "Playlist content is empty -> remove all files - playlist:%s", playlistPath);
    }
    const std::set<std::string> keep(fileList.begin(), fileList.end());
    for (const fs::directory_entry& entry : fs::directory_iterator(workDir)) {
        const std::string name = entry.path().filename().string();
        if (name == playlistName || keep.count(name) > 0) {
            continue;
        }
        poco_information_f1(logger, "removing '%s' (not in file list)", vela::quotedText(name));
        std::error_code error;
        // Removes folders with their content. An entry that cannot be removed is passed over, and
        // the next clean-up meets it again.
        fs::remove_all(entry.path(), error);
    }
}
