#pragma once

#include "common/Trigger.h"

#include <Poco/RegularExpression.h>

#include <map>
#include <string>

/// Allows a trigger only inside ("IN") or only outside ("OUT") a range of
/// local time; the start is inclusive, the end exclusive.
class TimeRangeRestriction : public Restriction {
public:
    explicit TimeRangeRestriction(const std::map<std::string, std::string>& parameters);

    bool isAllowed(const TriggerContext& context) const override;
    Poco::JSON::Object::Ptr toJson() const override;

private:
    struct Bound {
        bool present = false;
        std::string text; // canonical local form, as written back
        Poco::Timestamp utc;
    };
    Bound readBound(const std::map<std::string, std::string>& parameters, const std::string& key) const;

    bool outside = false;
    Poco::RegularExpression datePattern;
    Bound start;
    Bound end;
};

/// Builds restrictions from their portal form.
class RestrictionFactory {
public:
    /// A new restriction for "TIME_RANGE", null for any other type.
    static Restriction* create(const std::string& type, const std::map<std::string, std::string>& parameters);
    static Restriction* create(const Poco::JSON::Object::Ptr& json);
};
