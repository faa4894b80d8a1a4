/*
 * Stores a source's name; derived classes supply drain and flush.
 */
#include "audio/AbstractSource.h"

namespace vela {

AbstractSource::AbstractSource(const std::string& sourceName) : name(sourceName) {}

AbstractSource::~AbstractSource() = default;

} // namespace vela
