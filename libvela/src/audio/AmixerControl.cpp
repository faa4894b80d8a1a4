/*
 * Sets the playback volume of one mixer element through alsa-lib's simple mixer interface. The
 * constructor makes a State, whose open() runs the whole mixer setup and caches the element's raw
 * range. Each setVolume() call then maps a percentage onto that cached range and writes it to all
 * channels.
 */
#include "audio/AmixerControl.h"

#include "Exception.h"
#include "lib/alsa/AlsaMixer.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdint>

namespace vela {

long mixerRawVolume(unsigned int percent, long minVolume, long maxVolume) {
    // The product is formed in 32 unsigned bits, so at 100 percent the range may span up to
    // 42949672 steps.
    const auto steps = static_cast<std::uint32_t>(percent * static_cast<std::uint32_t>(maxVolume - minVolume));
    // For 50 percent of 0..255 this is 12750 * 0.01 = 127.5, giving 127. With a negative minimum,
    // truncation rounds up: 25 percent of -10..0 is -7.5, giving -7.
    return static_cast<long>(std::fma(static_cast<double>(steps), 0.01, static_cast<double>(minVolume)));
}

struct AmixerControl::State {
    // The logger's name contains this object's address, so States alive at the same time log under
    // different names; the destructor removes the logger from Poco's registry again.
    State(const std::string& card, const std::string& elementName)
        : logger(Poco::Logger::get(Poco::format("amix.%lx", reinterpret_cast<unsigned long>(this)))),
          card(card),
          elementName(elementName) {}

    ~State() { Poco::Logger::destroy(logger.name()); }

    /// False, logged, at the first step that fails.
    bool open() {
        // The order is fixed by alsa-lib: the mixer must be open before a card is attached, and
        // the element class registered before loading creates the elements to search.
        int result = mixer.open();
        if (result != 0) {
            poco_error_f1(logger, "error %d opening device.", result);
            return false;
        }
        result = mixer.attach(card);
        if (result != 0) {
            poco_error_f1(logger, "failed attaching mixer to card. error=%d", result);
            return false;
        }
        result = snd_mixer_selem_register(mixer.get(), nullptr, nullptr);
        if (result != 0) {
            poco_error_f1(logger, "failed to register selems. error=%d", result);
            return false;
        }
        result = snd_mixer_load(mixer.get());
        if (result != 0) {
            poco_error_f1(logger, "failed to load mixer. error=%d", result);
            return false;
        }
        element = mixer.findElement(elementName);
        if (element == nullptr) {
            poco_error(logger, "could not find element");
            return false;
        }
        long current = 0;
        snd_mixer_selem_get_playback_volume_range(element, &minVolume, &maxVolume);
        // The front left level is read for the log line only; setVolume() does not depend on it.
        snd_mixer_selem_get_playback_volume(element, SND_MIXER_SCHN_FRONT_LEFT, &current);
        poco_information_f3(logger, "mixer control loaded. current=%ld min=%ld max=%ld", current, minVolume, maxVolume);
        return true;
    }

    Poco::Logger& logger;
    const std::string card;
    const std::string elementName;
    alsa::Mixer mixer;
    // Owned by the mixer, so it is valid only while the mixer stays open and is not freed
    // separately.
    snd_mixer_elem_t* element = nullptr;
    long minVolume = 0;
    long maxVolume = 100;
};

AmixerControl::AmixerControl(const std::string& card, const std::string& element)
    : state(std::make_unique<State>(card, element)) {
    if (!state->open()) {
        state.reset();
        throw InvalidArgumentsException("cannot open sound card device");
    }
}

AmixerControl::~AmixerControl() = default;

ReturnCode AmixerControl::setVolume(unsigned int percent) {
    if (percent > 100) {
        poco_warning_f1(state->logger, "trunc requested volume (%u%%) to 100%%", percent);
        percent = 100;
    }
    const long raw = mixerRawVolume(percent, state->minVolume, state->maxVolume);
    const int result = snd_mixer_selem_set_playback_volume_all(state->element, raw);
    if (result != 0) {
        poco_error_f1(state->logger, "failed to set volume on mixer element. error=%d", result);
        return ReturnCode::E_IO;
    }
    return ReturnCode::OK;
}

} // namespace vela
