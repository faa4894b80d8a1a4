// ctest-batch
#include "lib/alsa/AlsaMixer.h"

#include "AlsaTestRig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vela::alsa {
namespace {

class AlsaMixerTest : public ::testing::Test {
protected:
    void SetUp() override { rig.startPulse(); }

    // The private PulseAudio's mixer, open, attached and loaded.
    static Mixer loadedMixer() {
        Mixer mixer;
        EXPECT_EQ(mixer.open(), 0);
        EXPECT_EQ(mixer.attach("pa_mixer"), 0);
        EXPECT_EQ(snd_mixer_selem_register(mixer.get(), nullptr, nullptr), 0);
        EXPECT_EQ(snd_mixer_load(mixer.get()), 0);
        return mixer;
    }

    test::AlsaTestRig rig;
};

TEST_F(AlsaMixerTest, FindsElementsByNameWithOneId) {
    Mixer mixer = loadedMixer();
    // The id allocated by the first lookup is renamed by the next ones.
    const struct {
        const char* name;
        bool found;
    } cases[] = {{"Master", true}, {"Nope", false}, {"Master", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        snd_mixer_elem_t* element = mixer.findElement(c.name);
        EXPECT_EQ(element != nullptr, c.found);
        if (element != nullptr) {
            EXPECT_STREQ(snd_mixer_selem_get_name(element), c.name);
        }
    }
}

TEST_F(AlsaMixerTest, MovedFromOwnerHoldsNothing) {
    Mixer first = loadedMixer();
    snd_mixer_t* const handle = first.get();
    snd_mixer_elem_t* const master = first.findElement("Master");
    ASSERT_NE(master, nullptr);

    Mixer second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(second.get(), handle);
    EXPECT_EQ(second.findElement("Master"), master);

    // Assigning over an open owner closes its mixer first; the owner it came
    // from holds nothing more to close.
    ASSERT_EQ(first.open(), 0);
    second = std::move(first);
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
    first.close();
    second.close();
    EXPECT_FALSE(second.isOpen());
}

} // namespace
} // namespace vela::alsa
