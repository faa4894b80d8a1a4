#pragma once

#include <Poco/Dynamic/Var.h>

#include <string>

/// A received JSON value as text: numbers and booleans in their JSON form.
/// Throws the JSON library's exception for an empty value, and
/// Poco::BadCastException for an object or an array.
std::string scalarText(const Poco::Dynamic::Var& value);
