#pragma once

#include "common/RepeatingPatternTrigger.h"

/// A run of time points on chosen days of the week.
class WeeklyPatternTrigger : public RepeatingPatternTrigger {
public:
    WeeklyPatternTrigger(std::string scope, const Parameters& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    bool matchesDay(const Poco::DateTime& localDate) const override;

private:
    unsigned daysOfWeekMask = 0;
    std::string repeatDaysOfWeek;
};
