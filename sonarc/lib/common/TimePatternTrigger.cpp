/*
 * Reads a start time and a repeat count from text parameters, and fires when a pass reaches the
 * stored deadline. The constructor refuses bad parameters by throwing. After that, evaluate()
 * takes each deadline from the subclass's computeNext() and compares it with the time of this pass
 * and of the previous one, kept in lastCheck. The first pass only sets the deadline and does not
 * fire.
 */
#include "common/TimePatternTrigger.h"

#include "Exception.h"
#include "NumberConversion.h"

#include <climits>

namespace {

const std::string* find(const TimePatternTrigger::Parameters& parameters, const std::string& key) {
    const auto found = parameters.find(key);
    return found == parameters.end() ? nullptr : &found->second;
}

} // namespace

// Text that is no integer and an integer out of range get the same refusal, ending in the text as
// received: startHour "24" throws "invalid startHour: 24".
int patternInteger(const TimePatternTrigger::Parameters& parameters, const std::string& key, int lowest, int highest,
                   const std::string& missing, const std::string& invalidPrefix) {
    const std::string* text = find(parameters, key);
    if (text == nullptr) {
        throw vela::InvalidArgumentsException(missing);
    }
    int value = 0;
    if (!vela::toInteger(*text, &value) || value < lowest || value > highest) {
        throw vela::InvalidArgumentsException(invalidPrefix + *text);
    }
    return value;
}

TimePatternTrigger::TimePatternTrigger(std::string type, std::string scope, const Parameters& parameters)
    : Trigger(std::move(type), std::move(scope)) {
    startMin = patternInteger(parameters, "startMin", 0, 59, "parameter 'startMin' is missing", "invalid startMin: ");
    startHour = patternInteger(parameters, "startHour", 0, 23, "startHour is missing", "invalid startHour: ");
    triggerCount = patternInteger(parameters, "triggerCount", INT_MIN, INT_MAX, "triggerCount is missing",
                                  "invalid triggerCount: ");
    // The call above accepts the full int range, so that 0 or -3 gets this message and not the
    // "invalid" one.
    if (triggerCount < 1) {
        throw vela::InvalidArgumentsException("triggerCount must be >=1");
    }
    // With a count of 1 the interval is neither read nor checked and stays 0, so runLength() is 0
    // too.
    if (triggerCount > 1) {
        triggerInterval = patternInteger(parameters, "triggerInterval", INT_MIN, INT_MAX,
                                         "triggerInterval is missing (triggerCount>1)", "invalid triggerInterval: ");
        // Widened before multiplying, as the product of two ints can overflow. Interval 3600 with
        // count 24 gives 86400 and passes; count 25 gives 90000 and is refused.
        const long long span = static_cast<long long>(triggerInterval) * triggerCount;
        if (span < 1 || span > 86400) {
            throw vela::InvalidArgumentsException("triggerInterval*count is out of range. (1s..24h)");
        }
    }
}

// In microseconds, the unit of Poco timestamps: 60 seconds become 60000000.
Poco::Timestamp::TimeDiff TimePatternTrigger::intervalLength() const {
    return static_cast<Poco::Timestamp::TimeDiff>(triggerInterval) * Poco::Timestamp::resolution();
}

Poco::Timestamp::TimeDiff TimePatternTrigger::runLength() const {
    return intervalLength() * triggerCount;
}

void TimePatternTrigger::evaluate(const TriggerContext& context) {
    // After a clock jump the old deadline is replaced without firing, even when the jump went past
    // it.
    if (!initialised || context.timeJumped) {
        next = computeNext(context, true);
        initialised = true;
    } else {
        if (context.offsetChanged) {
            // Local start times moved against UTC: search again from the
            // previous pass, so a point between the passes fires now.
            next = computeNext(TriggerContext::at(lastCheck), true);
        }
        // The deadline must lie after the previous pass and not after this one: with next at
        // 10:00:00, passes at 09:59:50 and 10:00:05 fire on the second.
        if (next != Poco::Timestamp::TIMEVAL_MIN && lastCheck < next && context.nowUtc >= next) {
            fire(context);
            // Searched from the time of this pass, so several points missed between two passes
            // give one firing. The deadline also moves on when the restriction refused.
            next = computeNext(context, false);
        }
    }
    // Stored on every path, also after a jump, so that the next pass compares against the clock as
    // it now stands.
    lastCheck = context.nowUtc;
}

// Numbers go out as text, the form the constructor reads.
Poco::JSON::Object::Ptr TimePatternTrigger::patternJson() const {
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    json->set("startMin", std::to_string(startMin));
    json->set("startHour", std::to_string(startHour));
    json->set("triggerCount", std::to_string(triggerCount));
    json->set("triggerInterval", std::to_string(triggerInterval));
    return json;
}
