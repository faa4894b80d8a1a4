#include "JsonUtil.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <iterator>
#include <istream>
#include <sstream>

namespace vela {

Poco::JSON::Object::Ptr jsonParse(const std::string& text) {
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
        const Poco::Dynamic::Var result = parser.parse(text);
        if (result.type() != typeid(Poco::JSON::Object::Ptr)) return nullptr;
        return result.extract<Poco::JSON::Object::Ptr>();
    } catch (...) {
        return nullptr;
    }
}

Poco::JSON::Object::Ptr jsonParse(const char* text) {
    return jsonParse(std::string(text));
}

Poco::JSON::Object::Ptr jsonParse(std::istream& in) {
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        return nullptr;
    }
    return jsonParse(text);
}

namespace {

template <typename Ptr>
std::string stringify(const Ptr& value, int indent) {
    std::ostringstream out;
    // Poco takes the indent unsigned: a negative one would ask for ~4 G blanks.
    value->stringify(out, indent > 0 ? static_cast<unsigned>(indent) : 0u);
    return out.str();
}

} // namespace

std::string jsonToString(const Poco::JSON::Object::Ptr& object, int indent) {
    return stringify(object, indent);
}

std::string jsonToString(const Poco::JSON::Array::Ptr& array, int indent) {
    return stringify(array, indent);
}

bool jsonToMap(const Poco::JSON::Object::Ptr& object, std::map<std::string, std::string>* out) {
    if (object.isNull() || out == nullptr) return false;
    try {
        for (const auto& member : *object) {
            const Poco::Dynamic::Var& value = member.second;
            if (value.isEmpty()) return false;
            (*out)[member.first] =
                value.isString() ? value.extract<std::string>() : value.convert<std::string>();
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vela
