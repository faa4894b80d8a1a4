#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;

namespace vela {

/// True when every byte of the span is zero.
bool isZeroFilled(const std::uint8_t* data, std::size_t size) noexcept;

/// True when `frame` (of `channels` channels) holds nothing but zero samples
/// in a signed or float format: silence that stays silence at any gain.
bool isDigitalSilence(const AVFrame* frame, int channels) noexcept;

} // namespace vela
