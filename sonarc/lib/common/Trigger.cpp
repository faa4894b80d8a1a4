#include "common/Trigger.h"

#include "common/LocalTime.h"

#include <Poco/Logger.h>

TriggerContext TriggerContext::at(const Poco::Timestamp& utc) {
    TriggerContext context;
    context.now = localTimeAt(utc);
    context.nowUtc = utc;
    return context;
}

void Trigger::fire(const TriggerContext& context) {
    if (restriction && !restriction->isAllowed(context)) {
        Poco::Logger::get("triggers").information("suppressing trigger due to restrition.");
        return;
    }
    for (const auto& action : actions) {
        action->execute();
    }
}
