#pragma once

#include "common/TimePatternTrigger.h"

/// A run of time points on one local calendar date.
class SinglePatternTrigger : public TimePatternTrigger {
public:
    SinglePatternTrigger(std::string scope, const Parameters& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    Poco::Timestamp computeNext(const TriggerContext& context, bool initial) override;

private:
    int startDay = 0;
    int startMonth = 0;
    int startYear = 0;
    Poco::Timestamp windowStart;
    Poco::Timestamp windowEnd;
};
