#include "common/LoggerManager.h"

#include "common/RenameWriter.h"
#include "QuotedText.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

namespace {

const char* const kVersion = "6.8.0";

const char* const kNamesHeader = "\n"
                                 "# each line contains the name of a logger.\n"
                                 "# ROOT is parent of all loggers. Setting it's level will set the level\n"
                                 "# of ALL loggers in sonarc.\n"
                                 "# Loggers are hierarchical. The '.' in the logger name is used as the\n"
                                 "# separator between parent and child logger.\n"
                                 "# Setting the level in a parent will propagate to all children\n"
                                 "\n"
                                 "# To set adjust the log levels of sonarc, edit this file and:\n"
                                 "# 1. set the desired loggers to the desired severity (removing the '!').\n"
                                 "#    example: 'api = INFORMATION'\n"
                                 "# 2. delete all non-comment lines for loggers which are not intended\n"
                                 "#    to be configured\n"
                                 "# 3. save the file as /tmp/sonarc/logging.properties\n"
                                 "# \n"
                                 "# Valid values for verbosity are:\n"
                                 "# TRACE, DEBUG, INFORMATION, NOTICE, WARNING, ERROR, FATAL, NONE\n"
                                 "# ^- more verbose                                   disabled -^\n"
                                 "# \n"
                                 "\n";

std::string levelName(int level) {
    static const char* const names[] = {"FATAL",  "CRITICAL",    "ERROR", "WARNING",
                                        "NOTICE", "INFORMATION", "DEBUG", "TRACE"};
    return level >= 1 && level <= 8 ? names[level - 1] : "NONE";
}

// Logger names are dot-separated parts, none of them empty.
bool namesLogger(const std::string& key) {
    return !key.empty() && key.front() != '.' && key.back() != '.' && key.find("..") == std::string::npos;
}

const std::size_t kMaxLevelFileBytes = 64 * 1024;

bool isCommandName(const std::string& name) {
    if (name.size() > LoggerManager::kMaxCommandNameLength) {
        return false;
    }
    for (const char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-' && c != ':') {
            return false;
        }
    }
    return true;
}

/// Closes a descriptor when it goes.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

/// The level file's text; nullopt when it is no regular file of at most
/// kMaxLevelFileBytes. The properties reader would never end on a directory,
/// and opening a FIFO waits for a writer: the file is opened without waiting
/// and examined before anything is read. Throws the file library's exception
/// when it cannot be opened or read.
std::optional<std::string> readLevelFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Poco::File::handleLastError(path);
    }
    const Descriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Poco::File::handleLastError(path);
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxLevelFileBytes) {
        return std::nullopt;
    }
    // One byte more than allowed tells a file that grew since.
    std::string text(kMaxLevelFileBytes + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(fd, &text[length], text.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Poco::File::handleLastError(path);
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    if (length > kMaxLevelFileBytes) {
        return std::nullopt;
    }
    text.resize(length);
    return text;
}

} // namespace

LoggerManager::LoggerManager(const std::string& runtimeDir)
    : logger(Poco::Logger::get("logmgr")),
      namesPath(runtimeDir + "/logging_names.txt"),
      propertiesPath(runtimeDir + "/logging.properties") {
    Poco::File dir(runtimeDir);
    dir.createDirectories();
    if (dir.exists() && dir.isDirectory()) {
        poco_information(logger, "creating directory watcher on " + runtimeDir);
        watcher = std::make_unique<Poco::DirectoryWatcher>(runtimeDir, Poco::DirectoryWatcher::DW_FILTER_ENABLE_ALL,
                                                           Poco::DirectoryWatcher::DW_DEFAULT_SCAN_INTERVAL);
        // A file moved into place (mv, editors) counts as a change; one moved
        // away or removed leaves the levels as they are.
        watcher->itemAdded += Poco::delegate(this, &LoggerManager::onDirectoryEvent);
        watcher->itemModified += Poco::delegate(this, &LoggerManager::onDirectoryEvent);
        watcher->itemMovedTo += Poco::delegate(this, &LoggerManager::onDirectoryEvent);
    } else {
        poco_notice(logger, runtimeDir + "doesn't exist is is not a directory.");
        poco_notice(logger, "will not handle log control file.");
    }
}

LoggerManager::~LoggerManager() {
    // Joins the watcher's thread while the members its callback reads still exist.
    watcher.reset();
}

void LoggerManager::dumpLoggerNames() {
    poco_debug(logger, "dumping current logger names...");
    std::string text = std::string("# Currently set loggers in sonarc") + kVersion + "\n" + kNamesHeader;
    text += "!ROOT = " + levelName(Poco::Logger::root().getLevel()) + "\n";
    for (const std::string& name : getLoggerNames()) {
        text += "!" + name + "\n";
    }
    try {
        writeFileByRename(namesPath, text, Durability::READERS);
    } catch (const std::exception&) {
        // An operator aid only: a full or missing runtime directory is no reason to complain every second.
    }
}

std::vector<std::string> LoggerManager::getLoggerNames() const {
    std::vector<std::string> names;
    Poco::Logger::names(names);
    return names;
}

LoggerManager::Admission LoggerManager::admitCommandNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!isCommandName(name)) {
            return Admission::BAD_NAME;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> fresh;
    for (const std::string& name : names) {
        // The process's own loggers, and ones admitted before, cost nothing.
        if (name != "ROOT" && Poco::Logger::has(name) == nullptr && commandLoggers.count(name) == 0) {
            fresh.insert(name);
            if (commandLoggers.size() + fresh.size() > kMaxCommandLoggers) {
                return Admission::TOO_MANY_NEW;
            }
        }
    }
    commandLoggers.insert(fresh.begin(), fresh.end());
    return Admission::ADMITTED;
}

void LoggerManager::releaseUnmadeCommandNames(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& name : names) {
        if (Poco::Logger::has(name) == nullptr) {
            commandLoggers.erase(name);
        }
    }
}

void LoggerManager::onDirectoryEvent(const void*, const Poco::DirectoryWatcher::DirectoryEvent& event) {
    const int kind = static_cast<int>(event.event);
    const std::string path = event.item.path();
    if (path != propertiesPath) {
        poco_trace_f2(logger, "ignoring event %d on file %s", kind, path);
        return;
    }
    poco_debug_f2(logger, "event %d on file %s", kind, path);
    if (kind == Poco::DirectoryWatcher::DW_ITEM_ADDED || kind == Poco::DirectoryWatcher::DW_ITEM_MODIFIED ||
        kind == Poco::DirectoryWatcher::DW_ITEM_MOVED_TO) {
        reload();
    }
}

void LoggerManager::reload() {
    try {
        const std::optional<std::string> text = readLevelFile(propertiesPath);
        if (!text) {
            poco_warning_f2(logger, "ignoring %s: not a regular file of at most %z bytes", propertiesPath,
                            kMaxLevelFileBytes);
            return;
        }
        std::istringstream in(*text);
        Poco::AutoPtr<LevelFile> configuration(new LevelFile(in));
        applyLevels(*configuration, "");
    } catch (const Poco::Exception& e) {
        poco_error(logger, "exception loading /tmp/sonarc/logging.properties");
        poco_error_f2(logger, "exception code=%d msg='%s'", e.code(), vela::quotedText(e.displayText()));
    }
}

void LoggerManager::applyLevels(const LevelFile& configuration, const std::string& prefix) {
    Poco::Logger& root = Poco::Logger::root();
    const std::string below = prefix.empty() ? "" : prefix + ".";
    // One pass over the keys in their sorted order, which puts a logger's line
    // before the lines of the loggers below it. Walking the name tree instead
    // would recurse once per name part: a key of thousands of parts, or an
    // empty one, would exhaust the stack.
    for (const auto& [full, value] : configuration) {
        if (full.compare(0, below.size(), below) != 0 || !namesLogger(full) || full.rfind("ROOT.", 0) == 0) {
            continue;
        }
        poco_fatal_f2(root, "setting logger '%s' to level '%s'...", vela::quotedText(full), vela::quotedText(value));
        try {
            Poco::Logger::setProperty(full == "ROOT" ? Poco::Logger::ROOT : full, "level", value);
        } catch (const Poco::Exception& e) {
            poco_error_f3(root, "exception setting logger: logger='%s' code=%d msg='%s'", vela::quotedText(full),
                          e.code(), vela::quotedText(e.displayText()));
        }
    }
}
