#pragma once

#include "Services.h"
#include "DeviceRoot.h"
#include "LogCapture.h"
#include "ScheduledExecutor.h"
#include "FrameFormat.h"
#include "platform/Device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonarc::test {

/// The device's service scripts as the stand-ins log their runs.
extern const char* const kLighttpd;
extern const char* const kTimezoneHandler;

/// The server time `offsetMs` from now, in ms since 1970. The code compares
/// whole seconds, so an offset off by up to a second stays on its side of a
/// bound.
std::string serverTime(std::int64_t offsetMs);

/// A player (no portal) on a fresh device root, with the services the portal's
/// handlers get: the rig of the tests of what the portal's settings change.
class PlayerSettingsTest : public ::testing::Test {
protected:
    using Lines = std::vector<std::string>;
    static const vela::FrameFormat kFormat;

    PlayerSettingsTest();
    ~PlayerSettingsTest() override;

    std::optional<std::string> uci(const std::string& key) const;
    /// The stand-ins' runs since the last call.
    Lines newRuns();
    /// The clock settings since the last call.
    Lines newClockCalls();

    DeviceRoot root;
    UseDeviceRoot use{root};
    vela::test::LogCapture log;
    std::unique_ptr<Device> device = createDevice();
    std::shared_ptr<vela::ScheduledExecutor> executor = std::make_shared<vela::ScheduledExecutor>(0, 1, "default");
    const Services services{{&device, nullptr, &executor}};

private:
    std::size_t seenRuns = 0;
};

} // namespace sonarc::test
