/*
 * Decides whether a moment lies inside or outside a range of local time, and builds such a
 * restriction from text parameters or from JSON. The constructor turns each bound into a UTC
 * instant once, so isAllowed() only compares timestamps, while toJson() writes back the normalised
 * text kept beside it. Invalid parameters throw during construction, so an existing object has a
 * known mode and at least one bound. The JSON form of the factory flattens the parameters into a
 * map and passes them to the text form.
 */
#include "common/TimeRangeRestriction.h"

#include "common/LocalTime.h"

#include "Exception.h"
#include "JsonUtil.h"
#include "NumberConversion.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <vector>

TimeRangeRestriction::TimeRangeRestriction(const std::map<std::string, std::string>& parameters)
    : Restriction("TIME_RANGE"),
      datePattern("^(\\d+)-(\\d+)-(\\d+)T(\\d+):(\\d+):(\\d+)$") {
    const auto test = parameters.find("test");
    if (test == parameters.end()) {
        throw vela::InvalidArgumentsException("required parameter 'test' is missing");
    }
    if (test->second != "IN" && test->second != "OUT") {
        throw vela::InvalidArgumentsException("invalid 'test' value: " + test->second);
    }
    outside = test->second == "OUT";
    // One bound is enough; the range is then open on the other side.
    if (parameters.count("start") == 0 && parameters.count("end") == 0) {
        throw vela::InvalidArgumentsException("missing parameters: 'start' AND 'end'");
    }
    start = readBound(parameters, "start");
    end = readBound(parameters, "end");
    // Equal bounds are accepted and make an empty range, because the end is exclusive: no moment
    // is inside it.
    if (start.present && end.present && end.utc < start.utc) {
        throw vela::InvalidArgumentsException("end date is less than start date");
    }
}

TimeRangeRestriction::Bound TimeRangeRestriction::readBound(const std::map<std::string, std::string>& parameters,
                                                            const std::string& key) const {
    Bound bound;
    const auto found = parameters.find(key);
    // An absent key is no error here: the bound is returned with present false, and the
    // constructor has already checked that one of the two exists.
    if (found == parameters.end()) {
        return bound;
    }
    const std::string& text = found->second;
    std::vector<std::string> groups;
    // The result counts the whole match and the six groups, hence 7, and groups[0] is the whole
    // match, hence i + 1 in the loop.
    if (datePattern.split(text, groups) != 7) {
        throw vela::InvalidArgumentsException("'" + key + "' has invalid format");
    }
    int field[6] = {};
    const int lowest[6] = {1970, 1, 1, 0, 0, 0};
    const int highest[6] = {9999, 12, 31, 23, 59, 59};
    bool valid = true;
    for (int i = 0; i < 6; ++i) {
        valid = valid && vela::toInteger(groups[i + 1], &field[i]) && field[i] >= lowest[i] && field[i] <= highest[i];
    }
    // Checked before any date-time is made: the date types assert on 31 April.
    if (!valid || !Poco::DateTime::isValid(field[0], field[1], field[2], field[3], field[4], field[5])) {
        throw vela::InvalidArgumentsException("range '" + key + "' is an invalid date: " + text);
    }
    bound.present = true;
    // Padding gives one form for equal dates: "2024-3-5T7:0:0" is kept as "2024-03-05T07:00:00".
    bound.text =
        Poco::format("%04d-%02d-%02dT%02d:%02d:%02d", field[0], field[1], field[2], field[3], field[4], field[5]);
    bound.utc = localToUtc(field[0], field[1], field[2], field[3], field[4], field[5]);
    return bound;
}

bool TimeRangeRestriction::isAllowed(const TriggerContext& context) const {
    // A pass with a clock jump is refused in both modes, so this comes before the inversion for
    // OUT.
    if (context.timeJumped) {
        return false;
    }
    // An absent bound counts as met. With a start of 08:00:00 and an end of 10:00:00, 08:00:00 is
    // inside and 10:00:00 is not.
    const bool inside = (!start.present || context.nowUtc >= start.utc) && (!end.present || context.nowUtc < end.utc);
    return outside ? !inside : inside;
}

Poco::JSON::Object::Ptr TimeRangeRestriction::toJson() const {
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    json->set("test", outside ? "OUT" : "IN");
    // Absent bounds are left out, not written empty, since the constructor would try to parse an
    // empty text as a date.
    if (start.present) {
        json->set("start", start.text);
    }
    if (end.present) {
        json->set("end", end.text);
    }
    return json;
}

// The caller owns the result. Exceptions from the constructor pass through.
Restriction* RestrictionFactory::create(const std::string& type, const std::map<std::string, std::string>& parameters) {
    if (type == "TIME_RANGE") {
        return new TimeRangeRestriction(parameters);
    }
    return nullptr;
}

Restriction* RestrictionFactory::create(const Poco::JSON::Object::Ptr& json) {
    const std::string type = json->getValue<std::string>("type");
    const Poco::JSON::Object::Ptr parameters = json->getObject("parameters");
    // Absent parameters throw, while an unknown type gives null from the other overload.
    if (parameters.isNull()) {
        throw Poco::NullPointerException();
    }
    std::map<std::string, std::string> values;
    if (!vela::jsonToMap(parameters, &values)) {
        throw vela::InvalidArgumentsException("Unable to extract parameters");
    }
    return create(type, values);
}
