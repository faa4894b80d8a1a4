/*
 * Returns the paths that the build defines as macros, each as a string.
 */
#include "SonarcPaths.h"

namespace sonarc::test {

std::string testSourceDir() {
    return SONARC_TEST_SOURCE_DIR;
}

std::string sourceDir() {
    return SONARC_SOURCE_DIR;
}

std::string binary() {
    return SONARC_BINARY;
}

} // namespace sonarc::test
