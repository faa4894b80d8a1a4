// ctest-batch
#include "lib/alsa/AlsaPcm.h"

#include "AlsaTestRig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vela::alsa {
namespace {

// Exercises the Pcm owner on playback devices: which hardware call gets refused, what sizes are
// granted, what a failed open leaves behind, and how a move transfers the handle. The tests open a
// device, call setHardware(), and only then read the granted sizes or call start(). A PcmFailure
// converts to true on failure, so ASSERT_FALSE around setHardware() means it succeeded. This
// helper sets format, rate and channels and leaves the sizes at their defaults, which the size
// test overrides.
PcmSettings settings(snd_pcm_format_t format, unsigned int rate, unsigned int channels) {
    PcmSettings result;
    result.format = format;
    result.rate = rate;
    result.channels = channels;
    return result;
}

class AlsaPcmTest : public ::testing::Test {
protected:
    test::AlsaTestRig rig;
};

TEST_F(AlsaPcmTest, SetUpNamesTheCallTheDeviceRefused) {
    // "fixed48" converts format and channels but plays 48 kHz only, and ALSA
    // must not resample.
    const struct {
        PcmSettings settings;
        // Empty when the device must accept the settings.
        std::string failedCall;
    } cases[] = {
        {settings(SND_PCM_FORMAT_S16_LE, 48000, 2), ""},
        {settings(SND_PCM_FORMAT_S32_LE, 48000, 1), ""},
        {settings(SND_PCM_FORMAT_S16_LE, 44100, 2), "snd_pcm_hw_params_set_rate"},
        {settings(SND_PCM_FORMAT_S16_LE, 48000, 0), "snd_pcm_hw_params_set_channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failedCall);
        // Declared inside the loop so each case negotiates on a freshly opened device and inherits
        // no earlier settings.
        Pcm pcm;
        ASSERT_EQ(pcm.open("fixed48", SND_PCM_STREAM_PLAYBACK), 0);
        const PcmFailure failure = pcm.setHardware(c.settings);
        // The call name is null on success, and a std::string must not be built from a null
        // pointer, so null is mapped to the empty string the table uses.
        EXPECT_EQ(failure.call != nullptr ? std::string(failure.call) : std::string(), c.failedCall);
        if (failure) {
            EXPECT_LT(failure.error, 0);
            EXPECT_FALSE(errorText(failure.error).empty());
        } else {
            EXPECT_GT(pcm.bufferSize(), 0u);
            EXPECT_GT(pcm.periodSize(), 0u);
            EXPECT_FALSE(pcm.start(pcm.bufferSize()));
        }
    }
}

TEST_F(AlsaPcmTest, SizeZeroAsksForAtMostHalfASecond) {
    // "null" offers buffers of many seconds; half a second at 48 kHz is 24000
    // frames. Sizes asked for are taken as they are.
    const struct {
        snd_pcm_uframes_t buffer;
        snd_pcm_uframes_t period;
        snd_pcm_uframes_t grantedBuffer; // 0: at most 24000, with periods of a quarter of it
        snd_pcm_uframes_t grantedPeriod; // 0: not checked
    } cases[] = {
        {0, 0, 0, 0},
        {0, 1024, 0, 1024},
        {4096, 0, 4096, 0},
        {96000, 24000, 96000, 24000},
    };
    // Both devices must follow the same size rules, so every case runs on each.
    for (const char* device : {"null", "fixed48"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(device) + " " + std::to_string(c.buffer) + "/" + std::to_string(c.period));
            Pcm pcm;
            ASSERT_EQ(pcm.open(device, SND_PCM_STREAM_PLAYBACK), 0);
            PcmSettings requested = settings(SND_PCM_FORMAT_S16_LE, 48000, 2);
            requested.bufferSize = c.buffer;
            requested.periodSize = c.period;
            ASSERT_FALSE(pcm.setHardware(requested));
            if (c.grantedBuffer != 0) {
                EXPECT_EQ(pcm.bufferSize(), c.grantedBuffer);
            } else {
                EXPECT_GT(pcm.bufferSize(), 0u);
                EXPECT_LE(pcm.bufferSize(), 24000u);
            }
            if (c.grantedPeriod != 0) {
                EXPECT_EQ(pcm.periodSize(), c.grantedPeriod);
            } else if (c.buffer == 0) {
                // The tolerance is a quarter of the expected period: a buffer of 24000 expects
                // 6000 frames and accepts 4500 to 7500.
                EXPECT_NEAR(static_cast<double>(pcm.periodSize()), pcm.bufferSize() / 4.0, pcm.bufferSize() / 16.0);
            }
        }
    }
}

TEST_F(AlsaPcmTest, OpenFailureLeavesNothingOpen) {
    Pcm pcm;
    EXPECT_LT(pcm.open("no_such_device", SND_PCM_STREAM_PLAYBACK), 0);
    EXPECT_FALSE(pcm.isOpen());
    EXPECT_EQ(pcm.get(), nullptr);
}

TEST_F(AlsaPcmTest, MovedFromOwnerIsClosedAndReusable) {
    Pcm first;
    ASSERT_EQ(first.open("fixed48", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_FALSE(first.setHardware(settings(SND_PCM_FORMAT_S16_LE, 48000, 2)));
    ASSERT_FALSE(first.start(first.bufferSize()));
    // Handle and size are saved before the move, since the source no longer has them afterwards.
    snd_pcm_t* const handle = first.get();
    const snd_pcm_uframes_t granted = first.bufferSize();

    Pcm second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    // The size is cleared along with the handle, so an emptied owner does not report the buffer of
    // a device it gave away.
    EXPECT_EQ(first.bufferSize(), 0u);
    EXPECT_EQ(second.get(), handle);
    EXPECT_EQ(second.bufferSize(), granted);
    // Nothing has been written, so the stream is still waiting in the prepared state after
    // start(), and the move has not disturbed it.
    EXPECT_EQ(snd_pcm_state(second.get()), SND_PCM_STATE_PREPARED);

    // Assigning over an open owner closes its device first; a device opened
    // only once would stay busy otherwise ("fixed48" is not shared).
    ASSERT_EQ(first.open("fixed48", SND_PCM_STREAM_PLAYBACK), 0);
    second = std::move(first);
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
    // Closing the emptied owner must be harmless, as the handle now belongs to the other one.
    first.close();
    second.close();
    EXPECT_FALSE(second.isOpen());
}

} // namespace
} // namespace vela::alsa
