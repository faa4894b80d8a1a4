#pragma once

#include <chrono>

namespace vela::test {

/// How long the calling thread has been ready to run but waited for a core,
/// by the kernel's scheduler statistics; zero where the kernel keeps none.
/// A call's time less what this grew by during it is what the call itself
/// took, every blocking wait included, however busy the machine was with
/// other work.
std::chrono::nanoseconds coreWait();

} // namespace vela::test
