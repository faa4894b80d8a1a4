#pragma once

#include <Poco/JSON/Object.h>

#include <string>

/// One thing the device does when a trigger fires or the portal asks for it.
/// Parameters are fixed at construction, so an action may run many times.
class Action {
public:
    explicit Action(std::string type) : type(std::move(type)) {}
    virtual ~Action() = default;
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    virtual Poco::JSON::Object::Ptr toJson() const = 0;
    virtual void execute() = 0;

    const std::string type;

protected:
    /// The portal form: {"type": type, "parameters": parameters}.
    Poco::JSON::Object::Ptr jsonWith(const Poco::JSON::Object::Ptr& parameters) const {
        Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
        json->set("type", type);
        json->set("parameters", parameters);
        return json;
    }
};
