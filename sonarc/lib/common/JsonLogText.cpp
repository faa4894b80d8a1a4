/*
 * Turns a JSON object into quoted log text, or null without one.
 */
#include "common/JsonLogText.h"

#include "JsonUtil.h"
#include "QuotedText.h"

std::string jsonLogText(const Poco::JSON::Object::Ptr& object, int indent) {
    return object.isNull() ? "null" : vela::quotedText(vela::jsonToString(object, indent));
}
