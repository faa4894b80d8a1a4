#pragma once

#include <Poco/Util/OptionSet.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace vela::loop {

/// The command line of vela-audio-loop.
class AudioLoopOptions {
public:
    AudioLoopOptions();

    /// Parses the arguments. Returns -1 to go on, or the status to exit with
    /// after printing help, the version or an error (on `out` and `err`).
    int parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
    void printHelp(std::ostream& out) const;

    std::string versionText;
    std::string logFile;
    int logLevel = 6;
    std::string outputDevice;
    int sampleRate = 0;
    int bufferSize = 0;
    int periodSize = 0;
    std::uint16_t listenPort = 8088;
    std::string csvFile;
    int compIntervalMs = 1000;
    double volume = 0.0;

private:
    /// -1 to go on, else the exit status.
    int handle(const std::string& name, const std::string& value, std::ostream& out, std::ostream& err);

    Poco::Util::OptionSet options;
};

} // namespace vela::loop
