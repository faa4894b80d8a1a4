#pragma once

#include "common/TimePatternTrigger.h"

#include <Poco/DateTime.h>

/// A run of time points repeated on chosen local calendar days.
class RepeatingPatternTrigger : public TimePatternTrigger {
public:
    RepeatingPatternTrigger(std::string type, std::string scope, const Parameters& parameters);

    Poco::Timestamp computeNext(const TriggerContext& context, bool initial) override;
    virtual bool matchesDay(const Poco::DateTime& localDate) const = 0;

private:
    void openWindow();

    /// The local date (and start time) of the current window. Days are
    /// stepped in the calendar, so the local start time survives offset changes.
    Poco::DateTime dayCursor;
    Poco::Timestamp windowStart;
    Poco::Timestamp windowEnd;
};

/// Splits a day list at ","; refuses an empty one with `emptyText`.
std::vector<std::string> dayListPieces(const std::string& text, const std::string& emptyText);
