#pragma once

#include <sys/resource.h>

namespace vela::test {

/// The process's peak resident size so far, in KiB.
inline long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// Sanitizers add shadow memory and quarantine to every allocation: memory
/// bounds only hold in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentBoundsHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentBoundsHold = false;
#else
constexpr bool kResidentBoundsHold = true;
#endif
#else
constexpr bool kResidentBoundsHold = true;
#endif

} // namespace vela::test
