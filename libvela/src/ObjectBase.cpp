/*
 * Builds a component's name and fetches the Poco logger registered under it, which the destructor
 * may remove.
 */
#include "ObjectBase.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

namespace vela {

// The logger is looked up by objectName, so that member must be declared before it.
ObjectBase::ObjectBase(const std::string& kind)
    : className("Object"),
      objectName(Poco::format("%s.%lx", kind, reinterpret_cast<unsigned long>(this))),
      ownsLogger(true),
      logger(&Poco::Logger::get(objectName)) {}

ObjectBase::ObjectBase(const std::string& name, bool ownsLogger)
    : className("Object"),
      objectName(name),
      ownsLogger(ownsLogger),
      logger(&Poco::Logger::get(objectName)) {}

ObjectBase::~ObjectBase() {
    if (ownsLogger) {
        Poco::Logger::destroy(objectName);
    }
}

} // namespace vela
