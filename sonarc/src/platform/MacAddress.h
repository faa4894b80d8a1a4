#pragma once

#include <string>
#include <vector>

/// The first six bytes of a hardware address as "xx:xx:xx:xx:xx:xx" (lower-case
/// hex). A shorter address reads as if padded with 00, with one WARNING naming
/// `interfaceName`.
std::string formatMacAddress(const std::vector<unsigned char>& bytes, const std::string& interfaceName);
