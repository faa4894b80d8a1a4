#pragma once

#include "VelaExport.h"

#include <string>

namespace vela {

/// Reads and changes UCI options and sections, addressed by
/// "package.section[.option][=value]"; a section may also be given as
/// "@type[i]" (from the first of that type for i >= 0, from the last for i < 0).
/// Changes are saved as pending changes and seen by every later call; a
/// commit writes them into the package file. Every operation returns false
/// on failure and changes nothing then; a malformed package file is never
/// rewritten. Thread-safe; packages are also locked against other processes.
class VELA_API Uci {
public:
    Uci() = delete;

    /// True and `value` set when the path names an existing plain option;
    /// false otherwise (a section, a list, anything missing), `value` unchanged.
    static bool lookup(const std::string& path, std::string& value);

    /// Sets the option (a two-part path creates or re-types the section with
    /// type `value`), saves, and commits when `commit`. False when anything
    /// fails, the commit included; a failed commit leaves the change pending.
    /// Failures are printed on standard error after "XXX: ".
    static bool set(const std::string& path, const std::string& value, bool commit);

    /// Creates or re-types the section named by a two-part path.
    static bool setSection(const std::string& path, const std::string& type, bool commit);

    /// Deletes a section or an option. A value part must begin with a decimal
    /// number; on a list option it removes the entry at that index (from 0).
    static bool deleteSection(const std::string& path, bool commit);

    /// Leaves the section empty with the type "section"; creates it when a
    /// named section does not exist.
    static bool clearSection(const std::string& path, bool commit);

    /// Where package files live (default "/etc/config"); process-wide.
    static void setConfigDirectory(const std::string& dir);
    static std::string getConfigDirectory();
    /// Where pending changes live (default "/tmp/.uci", made 0700 when missing).
    static void setSaveDirectory(const std::string& dir);
    static std::string getSaveDirectory();
};

} // namespace vela
