#pragma once

#include "UciChange.h"
#include "UciPackage.h"

#include <memory>
#include <string>
#include <vector>

namespace vela::uci {

struct UciFailure {
    std::string text;
    /// A malformed file or an I/O error, as opposed to a path that names
    /// nothing.
    bool serious = false;
};

void setConfigDirectory(const std::string& dir);
std::string configDirectory();
void setSaveDirectory(const std::string& dir);
std::string saveDirectory();

/// Access to one package for the length of one operation: holds the
/// package's in-process mutex and an flock on its pending file (shared for
/// reading, exclusive for writing), and sees the committed file with the
/// pending changes replayed in order.
class PackageSession {
public:
    enum class Mode { READ, WRITE };

    PackageSession();
    ~PackageSession();
    PackageSession(const PackageSession&) = delete;
    PackageSession& operator=(const PackageSession&) = delete;

    /// False when the package does not exist or a file is malformed or
    /// unreadable; nothing is changed on disk then.
    bool open(const std::string& package, Mode mode, UciFailure& failure);

    /// The package with every pending change applied.
    UciPackage& package();

    /// Appends the changes to the pending file (WRITE sessions only), all or
    /// nothing.
    bool save(const std::vector<UciChange>& changes, UciFailure& failure);

    /// Writes the package to a temporary file, fsyncs it, renames it over the
    /// package file and removes the pending file. On failure the package file
    /// and the pending changes stay as they were.
    bool commit(UciFailure& failure);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace vela::uci
