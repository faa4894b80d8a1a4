#include "common/ScalarText.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

std::string scalarText(const Poco::Dynamic::Var& value) {
    // The JSON library would turn an object or array into its JSON text.
    if (value.type() == typeid(Poco::JSON::Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr)) {
        throw Poco::BadCastException("an object or array is no text");
    }
    return value.convert<std::string>();
}
