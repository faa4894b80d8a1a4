#pragma once

#include <chrono>
#include <string>
#include <vector>

/// The waits, periods and delays of sonarc's housekeeping (a second or
/// more), each with a name and the device's value. Durations that shape the
/// sound stay with their components.
///
/// SONARC_TIMINGS ("name=value,...", values like 500ms, 5s, 2min) overrides
/// entries for tests. The table is process-wide: set once at start, before
/// any thread, and read-only afterwards.
enum class Timing {
    statusPeriod,
    statusTenMinutePeriod,
    statusHourPeriod,
    statusWifiPeriod,
    firmwareCheckPeriod,
    firmwareInitialWindow,
    portalAnnounceDelay,
    portalAnnouncePeriod,
    portalPrunePeriod,
    portalReconnectMemory,
    rebootDelay,
    diagnosticsUploadDelay,
    diagnosticsTimeout,
    diagnosticsUploadStepTimeout,
    webServerScriptTimeout,
    timezoneScriptTimeout,
    tarnboxDelay,
    tarnboxPeriod,
    tarnboxRetry,
    tarnboxLowSpeedWindow,
    assetsIdleWait,
    assetsNoSpaceWait,
    fallbackTracksIdleWait,
    fallbackTracksNoSpaceWait,
    httpAttemptInterval,
    rtpOpeningInterval,
    sourcesOutListGrace,
    sourcesRefreshPeriod,
    playlistItemSuspension,
    playlistSilenceWarningInterval,
    channelDisableBelow,
    channelFallbackDelay,
    failoverTracksDelay,
    failoverTarnboxDelay,
    eventsExpiry,
    metadataBatchPause,
    metadataCleanupPeriod,
    triggersPassInterval, // stays last: the table's size follows it
};

namespace timings {

using Duration = std::chrono::milliseconds;

struct Entry {
    Timing id;
    const char* name;
    Duration value;
};

/// Every entry with its default value, in the order of Timing.
const std::vector<Entry>& defaults();

/// The value in force.
Duration get(Timing id);
/// The value in force in whole milliseconds, for the int-taking interfaces.
int milliseconds(Timing id);
/// The value in force in whole seconds, rounded up: never 0.
int seconds(Timing id);

/// The overrides that `text` (SONARC_TIMINGS) names, in its order; none for
/// "". Throws std::invalid_argument naming the offending entry for an empty
/// entry, an unknown name, a name given twice or a value that is not a
/// positive integer of ms, s or min of at most a day.
std::vector<Entry> parse(const std::string& text);
/// Puts `overrides` in force. Start-up only, before any thread.
void apply(const std::vector<Entry>& overrides);

/// Whole seconds as "80s", anything else as "1500ms".
std::string format(Duration value);
/// "tarnbox.delay=5s (default 30s), status.period=2s (default 60s)".
std::string describe(const std::vector<Entry>& overrides);

} // namespace timings
