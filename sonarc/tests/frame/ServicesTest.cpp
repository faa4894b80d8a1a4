// ctest-labels: portable
// The record of main's holders: bound before a holder is filled, it reaches
// the object once it is, and throws while the holder is empty.
#include "Services.h"

#include "player/ChannelList.h"

#include "Exception.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The record is made before the list, as main binds the doors before it
// fills their holders; a copy reaches the same holder.
TEST(ServicesTest, ReachesTheHoldersObjectOnlyWhileItIsThere) {
    std::unique_ptr<ChannelList> holder;
    Services::Holders holders;
    holders.channelList = &holder;
    const Services services(holders);
    const Services copy = services;
    const auto missingText = [&] {
        try {
            copy.channelList();
        } catch (const vela::InvalidStateException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ("the channel list does not exist", missingText());

    holder = std::make_unique<ChannelList>("/nonexistent");
    EXPECT_EQ(holder.get(), &services.channelList());
    EXPECT_EQ(holder.get(), &copy.channelList());

    holder.reset();
    EXPECT_EQ("the channel list does not exist", missingText());
}

// Each accessor reads its own holder: none is filled here, so each throws
// with the text of its own object.
TEST(ServicesTest, AnEmptyRecordNamesWhatIsMissing) {
    const Services none;
    const struct {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"the device does not exist", [&] { none.device(); }},
        {"the logger manager does not exist", [&] { none.loggerManager(); }},
        {"the executor has stopped", [&] { none.executor(); }},
        {"the player's reports do not exist", [&] { none.reports(); }},
        {"the channel list does not exist", [&] { none.channelList(); }},
        {"asset store does not exist", [&] { none.assetStore(); }},
        {"bundle store does not exist", [&] { none.bundleStore(); }},
        {"fallback-track store does not exist", [&] { none.fallbackTrackStore(); }},
        {"trigger engine does not exist", [&] { none.triggerEngine(); }},
        {"the firmware updater does not exist", [&] { none.firmwareUpdater(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const vela::InvalidStateException& e) {
            EXPECT_EQ(c.text, std::string(e.what()));
        }
    }
}

} // namespace
