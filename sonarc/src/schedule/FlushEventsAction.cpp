#include "schedule/FlushEventsAction.h"

#include "player/PlayerControl.h"

#include <Poco/Logger.h>

FlushEventsAction::FlushEventsAction() : Action("FLUSH_EVENTS") {}

Poco::JSON::Object::Ptr FlushEventsAction::toJson() const {
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    json->set("type", type);
    json->set("parameters", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    return json;
}

void FlushEventsAction::execute() {
    poco_information(Poco::Logger::get("actions"), "FLUSH_EVENTS: flushing events now...");
    PlayerControlUse()->flushEvents();
}
