/*
 * Gives tests the program path that the build defines as VELA_AUDIO_LOOP_PATH.
 */
#include "LoopProgram.h"

namespace vela::test {

std::string audioLoopPath() {
    return VELA_AUDIO_LOOP_PATH;
}

} // namespace vela::test
