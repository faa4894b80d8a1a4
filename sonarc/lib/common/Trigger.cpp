/*
 * Builds a context for a chosen instant and runs a trigger's actions in order unless its
 * restriction refuses. Refusals and standard exceptions from actions are logged, not reported to
 * the caller.
 */
#include "common/Trigger.h"

#include "common/ExceptionText.h"
#include "common/LocalTime.h"
#include "QuotedText.h"

#include <Poco/Logger.h>

#include <cstdint>

// Both change flags stay false, so a search from this context sees an ordinary pass.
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
        // A failed action counts as run: the deadline moves on and the
        // next action runs.
        try {
            action->execute();
        } catch (const std::exception& e) {
            // The address tells triggers apart in the log; %?x accepts an integer of any width.
            poco_error_f2(Poco::Logger::get("triggers"), "exception in trigger %?x: %s",
                          reinterpret_cast<std::uintptr_t>(this), vela::quotedText(exceptionText(e)));
        }
    }
}
