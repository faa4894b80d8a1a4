#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vela::test {

/// `unit` written `times` times.
std::string repeated(const std::string& unit, std::size_t times);

/// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

/// How many times `fragment` stands in `text`, overlapping ones included.
std::size_t occurrences(const std::string& text, const std::string& fragment);

} // namespace vela::test
