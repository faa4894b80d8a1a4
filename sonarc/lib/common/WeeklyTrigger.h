#pragma once

#include "common/Trigger.h"

#include <Poco/Logger.h>

#include <climits>
#include <map>
#include <string>

/// A weekly alarm: one local minute of the week. Compares minute slots of
/// the week between passes instead of keeping a deadline.
class WeeklyTrigger : public Trigger {
public:
    WeeklyTrigger(std::string scope, const std::map<std::string, std::string>& parameters);

    Poco::JSON::Object::Ptr toJson() const override;
    void evaluate(const TriggerContext& context) override;

private:
    static constexpr int UNSEEN = INT_MAX;

    Poco::Logger& logger;
    int weekDay = 0;
    int hour = 0;
    int minute = 0;
    int targetSlot = 0;
    int lastSlot = UNSEEN;
    int lastWeekKey = UNSEEN;
    /// Week key of the last firing: the repeated autumn hour must not fire twice.
    int firedWeekKey = UNSEEN;
};
