#pragma once

#include "common/Trigger.h"

#include <map>
#include <string>

/// A run of time points: a local start time, then triggerCount further
/// points triggerInterval seconds apart. Deadlines are UTC instants.
class TimePatternTrigger : public Trigger {
public:
    using Parameters = std::map<std::string, std::string>;

    TimePatternTrigger(std::string type, std::string scope, const Parameters& parameters);

    void evaluate(const TriggerContext& context) override;

    /// The next deadline after the context's time; TIMEVAL_MIN for never.
    virtual Poco::Timestamp computeNext(const TriggerContext& context, bool initial) = 0;

protected:
    /// startMin, startHour, triggerCount and triggerInterval as text.
    Poco::JSON::Object::Ptr patternJson() const;
    Poco::Timestamp::TimeDiff runLength() const;
    Poco::Timestamp::TimeDiff intervalLength() const;

    bool initialised = false;
    int startMin = 0;
    int startHour = 0;
    int triggerCount = 0;
    int triggerInterval = 0;
    Poco::Timestamp next;
    Poco::Timestamp lastCheck;
};

/// An integer parameter within [lowest, highest]; `missing` and
/// `invalidPrefix` + value are the refusal texts.
int patternInteger(const TimePatternTrigger::Parameters& parameters, const std::string& key, int lowest, int highest,
                   const std::string& missing, const std::string& invalidPrefix);
