#pragma once

#include <fstream>
#include <string>

namespace Poco {
class Logger;
}

namespace vela {

/// Where a dumper's text records go: the file at `path`, created or
/// truncated, or the process's standard output for exactly ":stdout".
class DumpTarget {
public:
    /// An unopenable file logs ERROR and throws InputOutputException
    /// "cannot open dump file '<path>'".
    DumpTarget(const std::string& path, Poco::Logger& logger);

    DumpTarget(const DumpTarget&) = delete;
    DumpTarget& operator=(const DumpTarget&) = delete;

    /// One record in one write, so that records of dumpers sharing standard
    /// output interleave whole. Stream errors are ignored.
    void write(const std::string& record);

private:
    std::ofstream file; ///< Closed (and flushed) on destruction; unused for standard output.
    bool isStdout;
};

/// printf-style text of any length.
std::string formatRecord(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vela
