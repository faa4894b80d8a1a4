#pragma once

#include <string>

// Where the tests find this checkout's scripts and the build's programs. The
// paths are compiled into TestPaths.cpp alone: in every other file they would
// keep a compilation from hitting the compiler cache of another checkout.
namespace vela::test {

/// libvela/tests of the checkout.
std::string testSourceDir();

/// The paced PCM plugin module (support/alsa).
std::string pacedPcmPath();

} // namespace vela::test
