/*
 * Gives every player the "player" base name and anchors its destructor.
 */
#include "audio/AbstractPlayer.h"

namespace vela {

AbstractPlayer::AbstractPlayer() : ObjectBase("player") {}

AbstractPlayer::~AbstractPlayer() = default;

} // namespace vela
