#include "schedule/SetParameterAction.h"

#include "api/ApiMessage.h"
#include "api/DeviceRequests.h"
#include "api/PortalApi.h"
#include "player/PlayerControl.h"

#include "Exception.h"

#include <Poco/Logger.h>

SetParameterAction::SetParameterAction(const ActionLinks& links, const std::map<std::string, std::string>& parameters)
    : Action("SET_PARAMETER"),
      parameter(parameters.at("parameter")),
      value(parameters.at("value")),
      links(links) {
    poco_debug_f2(Poco::Logger::get("actions"), "loaded action: parameter='%s' value='%s'", parameter, value);
}

Poco::JSON::Object::Ptr SetParameterAction::toJson() const {
    Poco::JSON::Object::Ptr parameters = new Poco::JSON::Object;
    parameters->set("parameter", parameter);
    parameters->set("value", value);
    return jsonWith(parameters);
}

void SetParameterAction::execute() {
    Poco::Logger& log = Poco::Logger::get("actions");
    poco_information_f2(log, "SET_PARAMETER action: will set parameter='%s' value='%s'", parameter, value);
    if (!links.setParameter) {
        throw vela::InvalidStateException("the parameter API is not linked");
    }
    const vela::ReturnCode result = links.setParameter(parameter, Poco::Dynamic::Var(value));
    if (!result.ok) {
        poco_error_f3(log, "SET_PARAMETER action: failed to set '%s'='%s'. reason='%s'", parameter, value, result.text);
        return;
    }
    if (parameter == "application.audio.volume") {
        PlayerControlUse()->updateVolumeChangedTimestamp();
    }
    if (links.portal != nullptr) {
        // One-way: the engine's thread must not wait for the portal.
        links.portal->sendMessage(ReqParameterChanged(newMessageId(), parameter, value, "ACTION"));
    }
}
