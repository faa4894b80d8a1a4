/*
 * Keeps one process-wide table of named durations, indexed by Timing. kTable holds the defaults,
 * and g_values starts as a copy of them and is what the getters read. parse() turns override text
 * into entries without touching g_values, and apply() then writes them in, so text that is refused
 * changes nothing. describe() sets the overrides beside the defaults in one line of text.
 */
#include "timings/Timings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace timings {

namespace {

using Seconds = std::chrono::seconds;
using Minutes = std::chrono::minutes;

// Derived from the last enumerator: a Timing added after triggersPassInterval would have no slot
// here.
constexpr std::size_t kCount = static_cast<std::size_t>(Timing::triggersPassInterval) + 1;

constexpr std::array<Entry, kCount> kTable = {{
    {Timing::statusPeriod, "status.period", Seconds(60)},
    {Timing::statusTenMinutePeriod, "status.tenMinutePeriod", Seconds(600)},
    {Timing::statusHourPeriod, "status.hourPeriod", Seconds(3600)},
    // "onConnect" and "1min" read the wifi status afresh; the periodic read
    // only keeps the stored value from growing old in between.
    {Timing::statusWifiPeriod, "status.wifiPeriod", Seconds(60)},
    {Timing::firmwareCheckPeriod, "firmware.checkPeriod", Seconds(15)},
    {Timing::firmwareInitialWindow, "firmware.initialWindow", Seconds(300)},
    {Timing::portalAnnounceDelay, "portal.announceDelay", Seconds(2)},
    {Timing::portalAnnouncePeriod, "portal.announcePeriod", Seconds(5)},
    {Timing::portalPrunePeriod, "portal.prunePeriod", Seconds(300)},
    {Timing::portalReconnectMemory, "portal.reconnectMemory", Minutes(24 * 60)},
    {Timing::rebootDelay, "reboot.delay", Seconds(10)},
    {Timing::diagnosticsUploadDelay, "diagnostics.uploadDelay", Seconds(5)},
    // What a helper script may take before it is killed with what it started:
    // the diagnostics script packs every log, the web server's init script
    // waits for the server to stop, the time zone handler only rewrites a file.
    {Timing::diagnosticsTimeout, "diagnostics.timeout", Seconds(120)},
    // Per step of the upload: the connect, a write, the answer's head.
    {Timing::diagnosticsUploadStepTimeout, "diagnostics.uploadStepTimeout", Seconds(30)},
    {Timing::webServerScriptTimeout, "webServer.scriptTimeout", Seconds(30)},
    {Timing::timezoneScriptTimeout, "timezone.scriptTimeout", Seconds(10)},
    {Timing::tarnboxDelay, "tarnbox.delay", Seconds(30)},
    {Timing::tarnboxPeriod, "tarnbox.period", Seconds(50)},
    {Timing::tarnboxRetry, "tarnbox.retry", Seconds(120)},
    {Timing::tarnboxLowSpeedWindow, "tarnbox.lowSpeedWindow", Seconds(30)},
    {Timing::assetsIdleWait, "assets.idleWait", Seconds(60)},
    {Timing::assetsNoSpaceWait, "assets.noSpaceWait", Seconds(60)},
    {Timing::fallbackTracksIdleWait, "fallbackTracks.idleWait", Seconds(60)},
    {Timing::fallbackTracksNoSpaceWait, "fallbackTracks.noSpaceWait", Seconds(60)},
    {Timing::httpAttemptInterval, "http.attemptInterval", Seconds(10)},
    // A query that cannot make a description would otherwise log at every step.
    {Timing::rtpOpeningInterval, "rtp.openingInterval", Seconds(1)},
    {Timing::sourcesOutListGrace, "sources.outListGrace", Seconds(15)},
    {Timing::sourcesRefreshPeriod, "sources.refreshPeriod", Seconds(10)},
    {Timing::playlistItemSuspension, "playlist.itemSuspension", Seconds(10)},
    {Timing::playlistSilenceWarningInterval, "playlist.silenceWarningInterval", Minutes(1)},
    {Timing::channelDisableBelow, "channel.disableBelow", Seconds(10)},
    {Timing::channelFallbackDelay, "channel.fallbackDelay", Seconds(5)},
    {Timing::failoverTracksDelay, "failover.tracksDelay", Seconds(10)},
    {Timing::failoverTarnboxDelay, "failover.tarnboxDelay", Seconds(10)},
    {Timing::eventsExpiry, "events.expiry", Seconds(120)},
    {Timing::metadataBatchPause, "metadata.batchPause", Seconds(2)},
    {Timing::metadataCleanupPeriod, "metadata.cleanupPeriod", Seconds(300)},
    {Timing::triggersPassInterval, "triggers.passInterval", Seconds(10)},
}};

// Values are found by their Timing's position.
constexpr bool inOrder() {
    for (std::size_t i = 0; i < kCount; ++i) {
        // A table with too few rows is filled up with zeroed entries, whose id 0 does not match
        // their position.
        if (static_cast<std::size_t>(kTable[i].id) != i || kTable[i].name == nullptr) {
            return false;
        }
    }
    return true;
}
// get(), apply() and describe() index by Timing without a check, so a swapped or forgotten row
// must stop the build.
static_assert(inOrder(), "the table lists every Timing once, in order");

const std::vector<Entry> kDefaults(kTable.begin(), kTable.end());

// Longer values would overflow the int milliseconds that schedulers take.
constexpr Duration kLongest = std::chrono::hours(24);

std::array<Duration, kCount> initialValues() {
    std::array<Duration, kCount> values{};
    for (std::size_t i = 0; i < kCount; ++i) {
        values[i] = kTable[i].value;
    }
    return values;
}

// Filled during static initialisation, so another file's static initialiser could still read zeros
// through get().
std::array<Duration, kCount> g_values = initialValues();

// Compares whole names, case included; the pointer is into kTable and stays valid for the life of
// the process.
const Entry* find(const std::string& name) {
    for (const Entry& entry : kTable) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

/// Digits then a unit; false for anything else.
bool parseValue(const std::string& text, Duration& value) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // Nine digits of minutes still fit: the bound below is checked after.
    if (digits == 0 || digits > 9) {
        return false;
    }
    // With one to nine digits std::stoll cannot throw here, and 999999999 min is about 6 * 10^13
    // ms, well within 64 bits.
    const std::int64_t count = std::stoll(text.substr(0, digits));
    // What follows the digits must be the unit exactly: "5 s", "1.5s" and a bare "5" all end in
    // the last branch.
    const std::string unit = text.substr(digits);
    if (unit == "ms") {
        value = Duration(count);
    } else if (unit == "s") {
        value = std::chrono::seconds(count);
    } else if (unit == "min") {
        value = std::chrono::minutes(count);
    } else {
        return false;
    }
    // Refuses "0s", and "1441min" as 86460000 ms against the 86400000 allowed. The caller's value
    // has been overwritten even when this is false.
    return value.count() > 0 && value <= kLongest;
}

} // namespace

const std::vector<Entry>& defaults() {
    return kDefaults;
}

Duration get(Timing id) {
    return g_values[static_cast<std::size_t>(id)];
}

int milliseconds(Timing id) {
    // The cast loses nothing for the defaults or for entries from parse(): 24 hours are 86400000
    // ms, far below the int maximum.
    return static_cast<int>(get(id).count());
}

int seconds(Timing id) {
    // Adding 999 before the division rounds up: 500 ms gives 1499 / 1000 = 1, 1500 ms gives 2 and
    // 2000 ms stays 2.
    return static_cast<int>((get(id).count() + 999) / 1000);
}

std::vector<Entry> parse(const std::string& text) {
    std::vector<Entry> overrides;
    if (text.empty()) {
        return overrides;
    }
    std::size_t start = 0;
    // The <= makes a trailing comma count: after "a=1s," start equals the size 5, so an empty item
    // is found and refused. Without the comma start is one past the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        // The first '=' splits, so any later one ends up in the value and fails there.
        const std::size_t equals = item.find('=');
        if (item.empty()) {
            throw std::invalid_argument("empty entry in '" + text + "'");
        }
        if (equals == std::string::npos) {
            throw std::invalid_argument("malformed entry '" + item + "': expected name=value");
        }
        const std::string name = item.substr(0, equals);
        const std::string valueText = item.substr(equals + 1);
        const Entry* entry = find(name);
        if (entry == nullptr) {
            throw std::invalid_argument("unknown timing '" + name + "'");
        }
        Duration value{};
        if (!parseValue(valueText, value)) {
            throw std::invalid_argument("malformed value '" + valueText + "' for '" + name +
                                        "': expected a positive integer of ms, s or min, at most 24 hours");
        }
        // Without this check the later of two values would win silently, as apply() writes in
        // order.
        for (const Entry& earlier : overrides) {
            if (earlier.id == entry->id) {
                throw std::invalid_argument("timing '" + name + "' given twice");
            }
        }
        // Takes the table's own name pointer, a string literal, so the entry may outlive text and
        // item.
        overrides.push_back(Entry{entry->id, entry->name, value});
    }
    return overrides;
}

void apply(const std::vector<Entry>& overrides) {
    // Timings that are not listed keep their current value.
    for (const Entry& entry : overrides) {
        g_values[static_cast<std::size_t>(entry.id)] = entry.value;
    }
}

std::string format(Duration value) {
    const std::int64_t ms = value.count();
    // Zero is also a multiple of 1000 and is kept out to read "0ms"; two minutes come out as
    // "120s".
    if (ms != 0 && ms % 1000 == 0) {
        return std::to_string(ms / 1000) + "s";
    }
    return std::to_string(ms) + "ms";
}

std::string describe(const std::vector<Entry>& overrides) {
    std::string text;
    for (const Entry& entry : overrides) {
        if (!text.empty()) {
            text += ", ";
        }
        // The default comes from kTable, not g_values, so the text is the same before and after
        // apply().
        text += std::string(entry.name) + "=" + format(entry.value) + " (default " +
                format(kTable[static_cast<std::size_t>(entry.id)].value) + ")";
    }
    return text;
}

} // namespace timings
