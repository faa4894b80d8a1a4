#pragma once

#include <alsa/asoundlib.h>

#include <string>

// Internal to the library: never installed with the public headers.
namespace vela::alsa {

/// Owns an open mixer, the card attached to it and the id of the simple
/// element looked up on it. Opening is in steps so that the caller logs each
/// failure its own way. Move-only; the moved-from owner holds nothing.
class Mixer {
public:
    Mixer() = default;
    ~Mixer();
    Mixer(Mixer&& other) noexcept;
    Mixer& operator=(Mixer&& other) noexcept;
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    /// snd_mixer_open; returns its result. On failure nothing stays open.
    int open();
    /// snd_mixer_attach of `card` to the open mixer; returns its result.
    int attach(const std::string& card);
    /// The simple element `name`, index 0, of the loaded mixer; null when
    /// its id cannot be allocated or no element has that name.
    snd_mixer_elem_t* findElement(const std::string& name);
    /// Frees the element id, detaches the card, then closes the mixer.
    void close() noexcept;

    bool isOpen() const { return mixer != nullptr; }
    snd_mixer_t* get() const { return mixer; }

private:
    snd_mixer_t* mixer = nullptr;
    std::string attachedCard;
    snd_mixer_selem_id_t* elementId = nullptr;
};

} // namespace vela::alsa
