#include "schedule/ActionFactory.h"

// Placeholder until the actions land: every action is refused.
std::shared_ptr<Action> ActionFactory::create(const ActionLinks&, const Poco::JSON::Object::Ptr&) {
    return nullptr;
}

std::shared_ptr<Action> ActionFactory::create(const ActionLinks&, const std::string&,
                                              const std::map<std::string, std::string>&) {
    return nullptr;
}

ActionMaker ActionFactory::maker(const ActionLinks& links) {
    return [links](const std::string& type, const std::map<std::string, std::string>& parameters) {
        return create(links, type, parameters);
    };
}
