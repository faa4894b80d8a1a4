#pragma once

#include "common/LocalTime.h"
#include "common/Trigger.h"

#include <Poco/Timestamp.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace trigger_rig {

/// Sets TZ for one test and restores the previous zone afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const std::string& zone) {
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (hadOld) {
            previous = old;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ZoneScope() {
        if (hadOld) {
            setenv("TZ", previous.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld = false;
    std::string previous;
};

inline Poco::Timestamp seconds(std::time_t value) {
    return Poco::Timestamp::fromEpochTime(value);
}

/// Oracle, independent of the code under test: the first UTC second whose
/// local wall time (localtime_r) is at or after the given local fields.
inline Poco::Timestamp firstInstantAtOrAfter(int year, int month, int day, int hour, int minute) {
    std::tm wanted{};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = month - 1;
    wanted.tm_mday = day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    const std::time_t guess = timegm(&wanted);
    auto atOrAfter = [&](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        const int have[] = {local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
        const int want[] = {wanted.tm_year, wanted.tm_mon, wanted.tm_mday, wanted.tm_hour, wanted.tm_min, 0};
        for (int i = 0; i < 6; ++i) {
            if (have[i] != want[i]) {
                return have[i] > want[i];
            }
        }
        return true;
    };
    // Offsets stay within 14 hours of UTC; walk second by second.
    for (std::time_t t = guess - 14 * 3600 - 60;; ++t) {
        if (atOrAfter(t)) {
            return seconds(t);
        }
    }
}

/// An action that counts its runs.
class CountingAction : public Action {
public:
    CountingAction() : Action("COUNT") {}
    Poco::JSON::Object::Ptr toJson() const override { return new Poco::JSON::Object; }
    void execute() override { ++runs; }
    int runs = 0;
};

inline std::shared_ptr<CountingAction> attachCounter(Trigger& trigger) {
    auto counter = std::make_shared<CountingAction>();
    trigger.actions.push_back(counter);
    return counter;
}

/// Drives passes every `step` seconds from `from` to `to` (inclusive), as the
/// engine would, flagging offset changes; answers the passes that fired.
inline std::vector<Poco::Timestamp> drivePasses(Trigger& trigger, std::time_t from, std::time_t to,
                                                std::time_t step = 10) {
    auto counter = attachCounter(trigger);
    std::vector<Poco::Timestamp> fired;
    int previousOffset = localOffsetAt(seconds(from));
    for (std::time_t t = from; t <= to; t += step) {
        TriggerContext context = TriggerContext::at(seconds(t));
        const int offset = localOffsetAt(seconds(t));
        context.offsetChanged = offset != previousOffset;
        previousOffset = offset;
        const int before = counter->runs;
        trigger.evaluate(context);
        if (counter->runs != before) {
            fired.push_back(seconds(t));
        }
    }
    return fired;
}

/// The pass at which a point is expected to fire: the first pass at or after it.
inline Poco::Timestamp passFor(const Poco::Timestamp& point, std::time_t from, std::time_t step = 10) {
    const std::time_t at = point.epochTime();
    const std::time_t steps = (at - from + step - 1) / step;
    return seconds(from + steps * step);
}

inline std::string iso(const Poco::Timestamp& t) {
    const std::time_t s = t.epochTime();
    std::tm utc{};
    gmtime_r(&s, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

inline std::vector<std::string> isoList(const std::vector<Poco::Timestamp>& list) {
    std::vector<std::string> texts;
    for (const auto& t : list) {
        texts.push_back(iso(t));
    }
    return texts;
}

} // namespace trigger_rig
