/*
 * Compares how far the steady clock and the UTC clock moved between two evaluation passes, and
 * flags the new context when they disagree or when only the local offset differs. The constructor
 * takes the first readings and each pass replaces them, so one change is reported once.
 */
#include "common/PassClock.h"

#include "common/LocalTime.h"

#include <Poco/Logger.h>

#include <chrono>
#include <ctime>

namespace {

constexpr std::int64_t MINUTE = 60 * 1000000LL;

} // namespace

PassClock::Clocks PassClock::systemClocks() {
    return {[] {
                return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count());
            },
            [] { return Poco::Timestamp(); }};
}

PassClock::PassClock(Clocks clocks) : clocks(std::move(clocks)) {
    tzset();
    lastSteady = this->clocks.steadyMicroseconds();
    lastUtc = this->clocks.utcNow();
    lastOffset = localOffsetAt(lastUtc);
}

TriggerContext PassClock::nextPass() {
    // The zone may have been changed since the previous pass.
    tzset();
    // Back to back, so the two minute counts truncate alike.
    const std::int64_t steady = clocks.steadyMicroseconds();
    TriggerContext context = TriggerContext::at(clocks.utcNow());
    // Whole minutes on both sides: 61 s on the steady clock against 3661 s of UTC gives 1 and 61,
    // a jump of 60 minutes.
    const std::int64_t steadyMinutes = (steady - lastSteady) / MINUTE;
    const std::int64_t wallMinutes = (context.nowUtc - lastUtc) / MINUTE;
    const int offset = context.now.tzd();
    Poco::Logger& logger = Poco::Logger::get("triggers");
    if (wallMinutes != steadyMinutes) {
        poco_notice_f1(logger, "time jump detected. difference=%d minutes. signaling triggers.",
                       static_cast<int>(wallMinutes - steadyMinutes));
        // A jump outranks an offset change seen in the same pass; the new offset is stored below
        // either way, so the next pass does not report it late.
        context.timeJumped = true;
    } else if (offset != lastOffset) {
        poco_notice_f1(logger, "local time offset changed. difference=%d minutes.", (offset - lastOffset) / 60);
        context.offsetChanged = true;
    }
    lastSteady = steady;
    lastUtc = context.nowUtc;
    lastOffset = offset;
    return context;
}
