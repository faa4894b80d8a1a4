/*
 * Owns an ALSA mixer handle and releases it in order. Calls go open(), attach(), then
 * findElement() once the caller has loaded the elements through get(); close() undoes all of it,
 * and also runs from the destructor, before a reopen and before a move assignment.
 */
#include "lib/alsa/AlsaMixer.h"

#include <utility>

namespace vela::alsa {

Mixer::~Mixer() {
    close();
}

Mixer::Mixer(Mixer&& other) noexcept
    : mixer(std::exchange(other.mixer, nullptr)),
      attachedCard(std::exchange(other.attachedCard, std::string())),
      elementId(std::exchange(other.elementId, nullptr)) {}

Mixer& Mixer::operator=(Mixer&& other) noexcept {
    if (this != &other) {
        close();
        mixer = std::exchange(other.mixer, nullptr);
        attachedCard = std::exchange(other.attachedCard, std::string());
        elementId = std::exchange(other.elementId, nullptr);
    }
    return *this;
}

int Mixer::open() {
    close();
    const int result = snd_mixer_open(&mixer, 0);
    if (result != 0) {
        mixer = nullptr;
    }
    return result;
}

int Mixer::attach(const std::string& card) {
    const int result = snd_mixer_attach(mixer, card.c_str());
    // attachedCard is set only on success, as a non-empty name is what makes close() detach.
    if (result == 0) {
        attachedCard = card;
    }
    return result;
}

snd_mixer_elem_t* Mixer::findElement(const std::string& name) {
    // The id is allocated on the first lookup and reused by later ones until close().
    if (elementId == nullptr && snd_mixer_selem_id_malloc(&elementId) != 0) {
        elementId = nullptr;
        return nullptr;
    }
    snd_mixer_selem_id_set_name(elementId, name.c_str());
    snd_mixer_selem_id_set_index(elementId, 0);
    return snd_mixer_find_selem(mixer, elementId);
}

void Mixer::close() noexcept {
    if (elementId != nullptr) {
        snd_mixer_selem_id_free(elementId);
        elementId = nullptr;
    }
    if (mixer != nullptr) {
        if (!attachedCard.empty()) {
            snd_mixer_detach(mixer, attachedCard.c_str());
            attachedCard.clear();
        }
        snd_mixer_close(mixer);
        mixer = nullptr;
    }
}

} // namespace vela::alsa
