#pragma once

#include "VelaExport.h"

#include <string>

namespace Poco {
class Logger;
}

namespace vela {

/// Base of every library component: a unique object name "<kind>.<hex address>"
/// and a logger of that name, destroyed by name with the object.
/// Always the first base, so the address is that of the component itself.
class VELA_API ObjectBase {
public:
    explicit ObjectBase(const std::string& kind);
    /// Takes `objectName` as it is, for objects named by their owner (several
    /// objects may share the name and its logger). The logger is removed from
    /// the registry at destruction only when `ownsLogger`.
    ObjectBase(const std::string& objectName, bool ownsLogger);
    virtual ~ObjectBase();

    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    const std::string& getClassName() const noexcept { return className; }
    const std::string& getObjectName() const noexcept { return objectName; }
    Poco::Logger& getLogger() const noexcept { return *logger; }

private:
    std::string className;
    std::string objectName;
    bool ownsLogger;
    Poco::Logger* logger;
};

} // namespace vela
