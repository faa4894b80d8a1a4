/*
 * No put area is set, so written characters reach overflow one by one.
 */
#include "NullBuffer.h"

namespace vela {

NullBuffer::~NullBuffer() = default;

int NullBuffer::overflow(int c) {
    const bool accepted = count < limit;
    ++count;
    return accepted ? c : traits_type::eof();
}

} // namespace vela
