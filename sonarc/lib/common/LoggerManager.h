#pragma once

#include <Poco/DirectoryWatcher.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

/// The operator's level file: a properties file whose entries can be walked
/// in key order.
class LevelFile : public Poco::Util::PropertyFileConfiguration {
public:
    explicit LevelFile(std::istream& text) : PropertyFileConfiguration(text) {}
    using MapConfiguration::begin;
    using MapConfiguration::end;

protected:
    ~LevelFile() override = default;
};

/// Run-time log levels without a restart, through two files of the runtime
/// directory: "logging_names.txt", rewritten on request, lists every logger;
/// "logging.properties", written by an operator, is applied whenever it is
/// created, changed or moved into place; only a regular file of at most
/// 64 KiB is read. A file present at construction is not applied. Must be
/// created after the root logger exists.
///
/// Threads: dumpLoggerNames on the main thread, the watcher's callback on its
/// own thread, getLoggerNames and admitCommandNames from any thread. The
/// logger registry guards itself; `mutex` guards the loggers made by commands.
class LoggerManager {
public:
    /// Why admitCommandNames refuses a command's names.
    enum class Admission { ADMITTED, BAD_NAME, TOO_MANY_NEW };
    /// A command's logger name: at most this many letters, digits, '.', '_', '-', ':'.
    static constexpr std::size_t kMaxCommandNameLength = 128;
    /// Loggers that commands may create over the life of the process.
    static constexpr std::size_t kMaxCommandLoggers = 256;

    /// Creates `runtimeDir` with its parents (throws the file library's
    /// exception when that fails) and watches it when it is a directory.
    explicit LoggerManager(const std::string& runtimeDir);
    /// Stops and joins the watcher.
    virtual ~LoggerManager();
    LoggerManager(const LoggerManager&) = delete;
    LoggerManager& operator=(const LoggerManager&) = delete;

    /// Replaces the names file in one step, so a reader never sees a torn
    /// one. A failed write is silent.
    void dumpLoggerNames();
    /// Names of all existing loggers, in the registry's order.
    std::vector<std::string> getLoggerNames() const;
    /// Whether a remote command may set levels on `names` ("ROOT" is the
    /// root logger). Every name must be well formed, and the ones that do
    /// not exist yet must fit into what is left of kMaxCommandLoggers; then
    /// they are counted as made by commands. A refusal counts nothing.
    Admission admitCommandNames(const std::vector<std::string>& names);
    /// Gives back what admitCommandNames counted for those of `names` that no
    /// logger has: a command that stopped before making them used none.
    void releaseUnmadeCommandNames(const std::vector<std::string>& names);

    /// The watcher's callback: reloads when the properties file was added,
    /// modified or moved in.
    void onDirectoryEvent(const void* sender, const Poco::DirectoryWatcher::DirectoryEvent& event);
    /// Reads the properties file and applies its levels; failures are logged,
    /// anything but a regular file of at most 64 KiB is ignored with a WARNING.
    void reload();
    /// Applies the levels of the keys below `prefix` ("" for all), a key
    /// before the keys below it; nothing below "ROOT", no key with an empty
    /// name part. A bad level is logged and the others still apply.
    void applyLevels(const LevelFile& configuration, const std::string& prefix);

private:
    Poco::Logger& logger;
    const std::string namesPath;
    const std::string propertiesPath;
    std::unique_ptr<Poco::DirectoryWatcher> watcher;
    std::mutex mutex;
    /// Names admitted for creation by commands; at most kMaxCommandLoggers.
    std::set<std::string> commandLoggers;
};
