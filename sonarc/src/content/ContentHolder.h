#pragma once

#include "Exception.h"

#include <memory>
#include <string>

/// The object in one of main's holders; throws vela::InvalidStateException
/// while it is empty (or was never linked).
template <typename T> T& heldContent(const std::unique_ptr<T>* holder, const std::string& what) {
    if (holder == nullptr || !*holder) {
        throw vela::InvalidStateException(what + " does not exist");
    }
    return **holder;
}
