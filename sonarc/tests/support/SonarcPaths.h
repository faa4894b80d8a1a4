#pragma once

#include <string>

// Where sonarc's tests find this checkout's files and the built program. The
// paths are compiled into SonarcPaths.cpp alone: in every other file they
// would keep a compilation from hitting the compiler cache of another checkout.
namespace sonarc::test {

/// sonarc/tests of the checkout (fixtures/).
std::string testSourceDir();

/// sonarc/ of the checkout.
std::string sourceDir();

/// The built sonarc program.
std::string binary();

} // namespace sonarc::test
