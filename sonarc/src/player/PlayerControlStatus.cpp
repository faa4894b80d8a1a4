// PlayerControl: the status work of the main loop.
#include "player/PlayerControl.h"

void PlayerControl::updateStatus() {
    schedule.update();
}
