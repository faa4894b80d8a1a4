#pragma once

#include "common/RepeatingPatternTrigger.h"

#include <cstdint>

/// A run of time points on chosen days of the month; months without a
/// chosen day are skipped.
class MonthlyPatternTrigger : public RepeatingPatternTrigger {
public:
    MonthlyPatternTrigger(std::string scope, const Parameters& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    bool matchesDay(const Poco::DateTime& localDate) const override;

private:
    std::uint32_t daysOfMonthMask = 0;
    std::string repeatDaysOfMonth;
};
