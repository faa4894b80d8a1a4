#pragma once

#include "VelaExport.h"

#include <string>

namespace vela {

/// Source side of a stage: reaches the sink(s) below on drain and flush.
class VELA_API AbstractSource {
public:
    explicit AbstractSource(const std::string& name);
    virtual ~AbstractSource();

    AbstractSource(const AbstractSource&) = delete;
    AbstractSource& operator=(const AbstractSource&) = delete;

    /// Drain the attached sink(s) with the same `propagate`.
    virtual void drainSink(bool propagate) = 0;
    /// Flush the attached sink(s).
    virtual void flushSink() = 0;

    std::string name;
};

} // namespace vela
