#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

/// The log priority of a level word, compared exactly: TRACE 8, DEBUG 7,
/// INFORMATION 6, NOTICE 5, WARNING 4, ERROR 3, FATAL 1. Throws
/// vela::InvalidArgumentsException "invalid log priority" for any other word.
int parsePriority(const std::string& word);

/// Writes the usage text to `out` (main: the error stream's writer).
void printUsage(std::ostream& out);

/// A properties file whose keys can be listed, each as written.
class ListedProperties : public Poco::Util::PropertyFileConfiguration {
public:
    /// In key order.
    std::vector<std::string> allKeys() const;

protected:
    ~ListedProperties() override = default;
};

/// What sonarc needs before anything else exists: the command line and the
/// properties file it names. Both are read before logging is set up, so every
/// complaint goes to the error stream (main passes its writer's). Main thread
/// only.
class ProgramOptions {
public:
    /// `errors` receives the complaints.
    explicit ProgramOptions(std::ostream& errors);

    /// Fills cfgFile, logLevel, priority and machine; false (after writing
    /// why) when the command line is rejected. "--help" writes the usage text
    /// and ends the process with status 0.
    bool parse(int argc, char** argv);
    /// Loads cfgFile into `configuration` and fills the other fields; false
    /// (after writing why) when the file or one of its values is rejected.
    bool load();

    bool compressRequested() const noexcept { return compress; }

    std::string cfgFile = "/etc/sonarc.properties";
    std::string logLevel;
    /// A Poco::Message::Priority value.
    int priority = 0;
    /// Bytes.
    std::uint32_t maxLogSize = 0;
    std::uint32_t numRotations = 0;
    int localApiPort = 8088;
    /// 0 when not given, else 1 (kx1), 2 (kx2) or 3 (kx3).
    int machine = 0;
    Poco::AutoPtr<ListedProperties> configuration;
    std::string alsaName;
    std::uint32_t sampleRate = 0;
    /// Keys of the properties file that nothing reads (a misspelt one
    /// among them), in key order, for the log once it exists.
    std::vector<std::string> unknownKeys;

private:
    // Throws for a missing key or a malformed value.
    bool readProperties();

    bool compress = false;
    std::ostream& errors;
};
