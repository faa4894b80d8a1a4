#pragma once

#include <string>

namespace vela {
class ScheduledExecutor;
}

/// The process-wide executor `name` of vela::Executors, made with 0 core and
/// `maxWorkers` workers on first use. The registry throws for a taken name and
/// forgets everything on shutdown(), so lookup and creation go under one lock.
/// The executor lives until vela::Executors::shutdown().
vela::ScheduledExecutor* sharedExecutor(const std::string& name, int maxWorkers);
