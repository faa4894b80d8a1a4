/*
 * Creates triggers from a type name with text parameters, or from a JSON object that also carries
 * an action and an optional restriction. The JSON path reads the required members first, builds
 * the trigger through the text path, then attaches the action and the restriction. Standard
 * exceptions on the way are logged and turned into null, so callers test the result. A trigger
 * that is returned belongs to the caller.
 */
#include "common/TriggerFactory.h"

#include "common/JsonLogText.h"
#include "common/MonthlyPatternTrigger.h"
#include "common/SinglePatternTrigger.h"
#include "common/TimeRangeRestriction.h"
#include "common/WeeklyPatternTrigger.h"
#include "common/WeeklyTrigger.h"

#include "JsonUtil.h"
#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>

namespace {

// Null stands for an unknown type only; an exception from a constructor passes through to
// create(), which logs it.
Trigger* construct(const std::string& type, const std::string& scope,
                   const std::map<std::string, std::string>& parameters) {
    if (type == "WEEKLY") {
        return new WeeklyTrigger(scope, parameters);
    }
    if (type == "SINGLE_TIME_PATTERN") {
        return new SinglePatternTrigger(scope, parameters);
    }
    if (type == "WEEKLY_TIME_PATTERN") {
        return new WeeklyPatternTrigger(scope, parameters);
    }
    if (type == "MONTHLY_TIME_PATTERN") {
        return new MonthlyPatternTrigger(scope, parameters);
    }
    return nullptr;
}

// Called after a constructor has thrown, not for an unknown type, to show the values that were
// refused.
void logParameters(Poco::Logger& logger, const std::string& type,
                   const std::map<std::string, std::string>& parameters) {
    logger.notice("Trigger Parameters:");
    for (const auto& entry : parameters) {
        poco_notice_f3(logger, "type=%s, key='%s' val='%s'", vela::quotedText(type), vela::quotedText(entry.first),
                       vela::quotedText(entry.second));
    }
}

Poco::JSON::Object::Ptr requiredObject(const Poco::JSON::Object::Ptr& json, const std::string& key) {
    Poco::JSON::Object::Ptr object = json->getObject(key);
    // getObject() gives null for an absent member and for one that is not an object; both become
    // an exception, so the callers need no check of their own.
    if (object.isNull()) {
        throw Poco::NullPointerException();
    }
    return object;
}

/// A string member; the JSON library would write an object or a number as text.
std::string stringMember(const Poco::JSON::Object::Ptr& json, const std::string& key) {
    const Poco::Dynamic::Var value = json->get(key);
    // An absent member gives an empty value, which passes this test and makes extract() below
    // throw instead.
    if (!value.isEmpty() && !value.isString()) {
        throw Poco::BadCastException("member '" + key + "' is not a string");
    }
    return value.extract<std::string>();
}

} // namespace

Trigger* TriggerFactory::create(const std::string& type, const std::string& scope,
                                const std::map<std::string, std::string>& parameters) {
    Poco::Logger& logger = Poco::Logger::get("triggers");
    try {
        Trigger* trigger = construct(type, scope, parameters);
        if (trigger == nullptr) {
            poco_error_f1(logger, "Unknown trigger type - '%s'", vela::quotedText(type));
        }
        // An unknown type returns its null here, without the parameter dump below.
        return trigger;
    } catch (const std::exception& e) {
        poco_error_f2(logger, "invalid argument exception while loading trigger with type='%s' - msg='%s'",
                      vela::quotedText(type), vela::quotedText(e.what()));
    } catch (...) {
        poco_error_f1(logger, "unknown exception while loading trigger with type='%s'", vela::quotedText(type));
    }
    // Reached from the two handlers only.
    logParameters(logger, type, parameters);
    return nullptr;
}

Trigger* TriggerFactory::create(const Poco::JSON::Object::Ptr& json, const ActionMaker& makeAction) {
    Poco::Logger& logger = Poco::Logger::get("triggers");
    // Holds the trigger until it is complete: if making the action or the restriction throws, it
    // is deleted during unwinding.
    std::unique_ptr<Trigger> trigger;
    try {
        // Everything required is read before anything is built, so a missing member ends in a
        // handler below with no trigger made.
        const std::string type = stringMember(json, "type");
        const std::string scope = stringMember(json, "scope");
        const Poco::JSON::Object::Ptr parameters = requiredObject(json, "parameters");
        const Poco::JSON::Object::Ptr action = requiredObject(json, "action");
        const std::string actionType = stringMember(action, "type");
        const Poco::JSON::Object::Ptr actionParameters = requiredObject(action, "parameters");

        std::map<std::string, std::string> triggerValues;
        std::map<std::string, std::string> actionValues;
        if (!vela::jsonToMap(parameters, &triggerValues) || !vela::jsonToMap(actionParameters, &actionValues)) {
            return nullptr;
        }
        trigger.reset(create(type, scope, triggerValues));
        // The text overload has already logged the reason.
        if (!trigger) {
            return nullptr;
        }
        // Without a maker the result is the same as when the maker returns null.
        std::shared_ptr<Action> made = makeAction ? makeAction(actionType, actionValues) : nullptr;
        if (made) {
            trigger->actions.push_back(made);
        } else {
            // The trigger is still returned. Its action list is empty, so fire() has nothing to
            // run, and the JSON kept here holds the action's type and parameters.
            trigger->refusedAction = action;
        }
        Poco::JSON::Object::Ptr restriction = json->getObject("restriction");
        // The restriction is optional, so it is read without requiredObject(), which would throw
        // when it is absent.
        if (!restriction.isNull()) {
            // An invalid range throws here, and the whole trigger is refused rather than kept
            // without its limit.
            trigger->restriction.reset(RestrictionFactory::create(restriction));
        }
        return trigger.release();
    } catch (const Poco::Exception& e) {
        // This handler must stay ahead of the one for std::exception, the base class of
        // Poco::Exception, or the code and the display text would not be logged. An absent
        // "parameters" object arrives here as a NullPointerException.
        poco_error_f3(logger, "Exception creating trigger: code=%d msg='%s' JSON is:\n%s\n", e.code(),
                      vela::quotedText(e.displayText()), jsonLogText(json));
    } catch (const std::exception& e) {
        poco_error_f2(logger, "Exception creating trigger: msg='%s' JSON is:\n%s\n", vela::quotedText(e.what()),
                      jsonLogText(json));
    }
    return nullptr;
}
