/*
 * Hands out two paths that macros fix at compile time.
 */
#include "TestPaths.h"

namespace vela::test {

std::string testSourceDir() {
    return VELA_TEST_SOURCE_DIR;
}

std::string pacedPcmPath() {
    return VELA_PACED_PCM_PATH;
}

} // namespace vela::test
