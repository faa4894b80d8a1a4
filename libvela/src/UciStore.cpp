#include "UciStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vela::uci {

namespace {

struct Directories {
    std::mutex mutex;
    std::string config = "/etc/config";
    std::string save = "/tmp/.uci";
};

// Process lifetime: never destroyed, so late callers cannot see it torn down.
Directories& directories() {
    static Directories* dirs = new Directories;
    return *dirs;
}

// One mutex per package file, kept for the life of the process.
std::mutex& packageMutex(const std::string& file) {
    static std::mutex* registryMutex = new std::mutex;
    static std::map<std::string, std::mutex>* registry = new std::map<std::string, std::mutex>;
    std::lock_guard<std::mutex> lock(*registryMutex);
    return (*registry)[file];
}

std::string errnoText(const std::string& what, const std::string& file, int error) {
    return "cannot " + what + " " + file + ": " + std::strerror(error);
}

bool readAll(int fd, std::string& text) {
    text.clear();
    char buffer[4096];
    off_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int lockFile(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

bool isRegularFile(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The save directory lives in /tmp by default: one that another user made
// or may write to could plant links that turn a save into a write elsewhere.
bool ensureDirectory(const std::string& dir, std::string& problem) {
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        problem = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) < 0) {
        problem = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        problem = "not a directory of this user that only it may write";
        return false;
    }
    return true;
}

} // namespace

void setConfigDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(directories().mutex);
    directories().config = dir;
}

std::string configDirectory() {
    std::lock_guard<std::mutex> lock(directories().mutex);
    return directories().config;
}

void setSaveDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lock(directories().mutex);
    directories().save = dir;
}

std::string saveDirectory() {
    std::lock_guard<std::mutex> lock(directories().mutex);
    return directories().save;
}

struct PackageSession::State {
    std::string name;
    std::string configDir;
    std::string packageFile;
    std::string pendingFile;
    std::unique_lock<std::mutex> processLock;
    Mode mode = Mode::READ;
    int pendingFd = -1;
    // Length of the pending file's complete lines; anything after them is an
    // append cut short, cut off before the next save.
    off_t pendingComplete = 0;
    bool pendingRemoved = false;
    UciPackage package;

    ~State() { closePending(); }

    void closePending() {
        if (pendingFd < 0)
            return;
        // A pending file this session created and never wrote to is not kept.
        struct stat st;
        if (mode == Mode::WRITE && !pendingRemoved && ::fstat(pendingFd, &st) == 0 && st.st_size == 0)
            ::unlink(pendingFile.c_str());
        ::close(pendingFd);
        pendingFd = -1;
    }

    // Opens and locks the pending file. A file unlinked by a commit in
    // another process while we waited for the lock is opened again.
    bool lockPending(UciFailure& failure) {
        const int flags =
            O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (mode == Mode::WRITE ? O_RDWR | O_CREAT | O_APPEND : O_RDONLY);
        while (true) {
            pendingFd = ::open(pendingFile.c_str(), flags, 0600);
            if (pendingFd < 0) {
                if (mode == Mode::READ && errno == ENOENT)
                    return true;
                failure = {errnoText("open", pendingFile, errno), true};
                return false;
            }
            struct stat st;
            if (lockFile(pendingFd, mode == Mode::WRITE ? LOCK_EX : LOCK_SH) < 0 || ::fstat(pendingFd, &st) < 0) {
                failure = {errnoText("lock", pendingFile, errno), true};
                ::close(pendingFd);
                pendingFd = -1;
                return false;
            }
            if (!S_ISREG(st.st_mode)) {
                failure = {pendingFile + " is not a regular file", true};
                ::close(pendingFd);
                pendingFd = -1;
                return false;
            }
            if (st.st_nlink > 0)
                return true;
            ::close(pendingFd);
            pendingFd = -1;
        }
    }

    bool readPackage(UciFailure& failure) {
        // Non-blocking: a FIFO in place of the package must not hang the caller.
        const int fd = ::open(packageFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                failure = {"package '" + name + "' not found", false};
            else
                failure = {errnoText("open", packageFile, errno), true};
            return false;
        }
        if (!isRegularFile(fd)) {
            ::close(fd);
            failure = {packageFile + " is not a regular file", true};
            return false;
        }
        std::string text;
        const bool ok = readAll(fd, text);
        const int error = errno;
        ::close(fd);
        if (!ok) {
            failure = {errnoText("read", packageFile, error), true};
            return false;
        }
        std::string problem;
        if (!package.parse(text, packageFile, problem)) {
            failure = {problem, true};
            return false;
        }
        return true;
    }

    bool replayPending(UciFailure& failure) {
        if (pendingFd < 0)
            return true;
        std::string text;
        if (!readAll(pendingFd, text)) {
            failure = {errnoText("read", pendingFile, errno), true};
            return false;
        }
        int lineNumber = 0;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find('\n', start);
            // A last line without its line break is an append cut short: ignore it.
            if (end == std::string::npos)
                return true;
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            pendingComplete = static_cast<off_t>(start);
            ++lineNumber;
            if (line.empty())
                continue;
            UciChange change;
            std::string problem;
            if (!parseChange(line, change, problem)) {
                failure = {pendingFile + ":" + std::to_string(lineNumber) + ": " + problem, true};
                return false;
            }
            // A change that no longer fits (its target went away, for example
            // when a commit was interrupted after its rename) is skipped, and
            // so is one that names another package.
            if (change.path.package == name)
                applyChange(package, change);
        }
    }
};

PackageSession::PackageSession() : state(new State) {}

PackageSession::~PackageSession() = default;

bool PackageSession::open(const std::string& package, Mode mode, UciFailure& failure) {
    State& s = *state;
    s.name = package;
    s.mode = mode;
    s.configDir = configDirectory();
    const std::string saveDir = saveDirectory();
    s.packageFile = s.configDir + "/" + package;
    s.pendingFile = saveDir + "/" + package;
    s.processLock = std::unique_lock<std::mutex>(packageMutex(s.packageFile));

    struct stat st;
    if (::stat(s.packageFile.c_str(), &st) < 0) {
        if (errno == ENOENT)
            failure = {"package '" + package + "' not found", false};
        else
            failure = {errnoText("open", s.packageFile, errno), true};
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = {s.packageFile + " is not a regular file", true};
        return false;
    }
    std::string problem;
    if (mode == Mode::WRITE && !ensureDirectory(saveDir, problem)) {
        failure = {"cannot use " + saveDir + ": " + problem, true};
        return false;
    }
    if (!s.lockPending(failure) || !s.readPackage(failure) || !s.replayPending(failure)) {
        s.closePending();
        return false;
    }
    return true;
}

UciPackage& PackageSession::package() {
    return state->package;
}

bool PackageSession::save(const std::vector<UciChange>& changes, UciFailure& failure) {
    State& s = *state;
    std::string text;
    for (const auto& change : changes)
        text += formatChange(change) + "\n";
    struct stat st;
    if (::fstat(s.pendingFd, &st) < 0) {
        failure = {errnoText("write", s.pendingFile, errno), true};
        return false;
    }
    // Appending to a line cut short would merge two changes into one.
    if (st.st_size > s.pendingComplete) {
        if (::ftruncate(s.pendingFd, s.pendingComplete) < 0) {
            failure = {errnoText("write", s.pendingFile, errno), true};
            return false;
        }
        st.st_size = s.pendingComplete;
    }
    if (!writeAll(s.pendingFd, text)) {
        failure = {errnoText("write", s.pendingFile, errno), true};
        // All or nothing: cut a partly written change off again.
        if (::ftruncate(s.pendingFd, st.st_size) < 0)
            failure.text += " (the pending file may hold a partial change)";
        return false;
    }
    return true;
}

bool PackageSession::commit(UciFailure& failure) {
    State& s = *state;
    // A package may be a link into an overlay: the new text goes where the
    // link points, written and renamed in that folder, and the link stays.
    char* resolved = ::realpath(s.packageFile.c_str(), nullptr);
    if (!resolved) {
        failure = {errnoText("open", s.packageFile, errno), true};
        return false;
    }
    const std::string target = resolved;
    std::free(resolved);
    const std::string targetDir = target.substr(0, target.rfind('/'));
    const int packageFd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (packageFd < 0) {
        failure = {errnoText("open", s.packageFile, errno), true};
        return false;
    }
    struct stat st;
    if (lockFile(packageFd, LOCK_EX) < 0 || ::fstat(packageFd, &st) < 0) {
        failure = {errnoText("lock", s.packageFile, errno), true};
        ::close(packageFd);
        return false;
    }

    std::string temp = targetDir + "/." + s.name + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        failure = {errnoText("create a temporary file in", targetDir, errno), true};
        ::close(packageFd);
        return false;
    }
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0 && writeAll(fd, s.package.serialize()) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) < 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) < 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        ::close(packageFd);
        failure = {errnoText("commit", s.packageFile, error), true};
        return false;
    }
    // Make the rename itself durable before the pending changes go.
    const int dirFd = ::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    ::unlink(s.pendingFile.c_str());
    s.pendingRemoved = true;
    ::close(packageFd);
    return true;
}

} // namespace vela::uci
