// ctest-batch
#include "AlsaTestRig.h"
#include "AudioSignal.h"
#include "Exception.h"
#include "LogCapture.h"
#include "ReturnCodePrinter.h"
#include "audio/AmixerControl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vela;
using test::LogCapture;

// Checks the mixer volume control at two levels: the pure arithmetic that turns a percentage into
// a raw value, and the control driving a PulseAudio sink through ALSA. The mapping tests need no
// audio server. The fixture starts one before each test and then reads the result back with
// command line tools, so the control is judged by what the outside sees and by its log, not by its
// own state.
struct MappingCase {
    long minVolume;
    long maxVolume;
    unsigned int percent;
    long raw;
};

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, PercentOfTheRangeTruncated) {
    const MappingCase& c = GetParam();
    EXPECT_EQ(mixerRawVolume(c.percent, c.minVolume, c.maxVolume), c.raw);
}

// Fields are minimum, maximum, percent, expected raw value. Half of 0..255 is 127.5 and is cut to
// 127. In -100..100, 25 percent is 50 of 200 steps above the minimum, giving -50.
INSTANTIATE_TEST_SUITE_P(Cases, MappingTest,
                         ::testing::Values(MappingCase{0, 255, 0, 0}, MappingCase{0, 255, 50, 127},
                                           MappingCase{0, 255, 100, 255}, MappingCase{0, 65536, 50, 32768},
                                           MappingCase{-100, 100, 25, -50}));

// Each result is exact here, so one that is off by one exposes floating point truncation: 0.29 *
// 100 is slightly below 29 in double and would be cut to 28.
TEST(MappingIdentityTest, ARangeOfAHundredMapsEveryPercentToItself) {
    for (unsigned int percent = 0; percent <= 100; ++percent) {
        EXPECT_EQ(mixerRawVolume(percent, 0, 100), static_cast<long>(percent));
    }
}

class AmixerControlTest : public ::testing::Test {
protected:
    void SetUp() override { rig.startPulse(); }

    static std::string masterValue() {
        // Error output is piped through grep too, so a failing amixer yields an empty string
        // rather than its message. The match keeps its newline, which the expected strings
        // include.
        return test::runCommand(
            "amixer -D pa_mixer sget Master 2>&1 | grep -o 'Front Left: Playback [0-9]*' | head -1");
    }
    static std::string sinkVolume() {
        return test::runCommand("pactl get-sink-volume testsink 2>&1 | grep -o '[0-9]*%' | head -1");
    }

    test::AlsaTestRig rig;
};

TEST_F(AmixerControlTest, SetsThePulseSinkVolume) {
    LogCapture log;
    AmixerControl mixer("pa_mixer", "Master");
    EXPECT_EQ(log.count("mixer control loaded. current="), 1) << log.dump();
    ASSERT_EQ(mixer.setVolume(50), ReturnCode::OK);
    EXPECT_EQ(masterValue(), "Front Left: Playback 32768\n");
    EXPECT_EQ(sinkVolume(), "50%\n");
    // A request above 100 still answers OK; it is cut to 100 percent, the raw maximum 65536, and
    // leaves a warning.
    ASSERT_EQ(mixer.setVolume(150), ReturnCode::OK);
    EXPECT_EQ(masterValue(), "Front Left: Playback 65536\n");
    EXPECT_EQ(log.count("trunc requested volume (150%) to 100%", Poco::Message::PRIO_WARNING), 1) << log.dump();
}

TEST_F(AmixerControlTest, UnknownCardsAndElementsThrow) {
    struct Case {
        const char* card;
        const char* element;
        const char* line;
    };
    // Both failures throw the same text, so only the logged line tells a missing element from a
    // missing card.
    for (const Case& c : {Case{"pa_mixer", "Nope", "could not find element"},
                          Case{"nosuch", "Master", "failed attaching mixer to card. error="}}) {
        LogCapture log;
        try {
            AmixerControl mixer(c.card, c.element);
            ADD_FAILURE() << c.card << " " << c.element;
        } catch (const InvalidArgumentsException& e) {
            EXPECT_STREQ(e.what(), "cannot open sound card device");
        }
        EXPECT_EQ(log.count(c.line, Poco::Message::PRIO_ERROR), 1) << log.dump();
    }
}

} // namespace
