#pragma once

#include <string>

/// Writes a stereo MP3 sine of `hz` at 44.1 kHz, 128 kbit/s, lasting
/// `seconds`, to `path`; returns `path`.
std::string writeMp3Tone(const std::string& path, int hz, double seconds);
