#pragma once

#include <exception>
#include <string>

/// The exception's message: displayText() for the network and file library's
/// exceptions (whose what() is only a class name), what() otherwise.
std::string exceptionText(const std::exception& error);
