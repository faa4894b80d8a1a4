// JSON text as portal messages and persisted files bring it.
#include "FuzzLogging.h"
#include "JsonUtil.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietButFormattedLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Poco::JSON::Object::Ptr object = vela::jsonParse(text);
    if (object.isNull())
        return 0;
    std::map<std::string, std::string> members;
    vela::jsonToMap(object, &members);
    // What we write we must read back.
    if (vela::jsonParse(vela::jsonToString(object, 2)).isNull())
        __builtin_trap();
    return 0;
}
