#include "common/JsonLogText.h"

#include "JsonUtil.h"
#include "QuotedText.h"

std::string jsonLogText(const Poco::JSON::Object::Ptr& object) {
    return object.isNull() ? "null" : vela::quotedText(vela::jsonToString(object, 0));
}
