#pragma once

#include <string>

namespace vela::test {

/// The built vela-audio-loop. Its path is compiled into LoopProgram.cpp
/// alone: in every other file it would keep a compilation from hitting the
/// compiler cache of another checkout.
std::string audioLoopPath();

} // namespace vela::test
