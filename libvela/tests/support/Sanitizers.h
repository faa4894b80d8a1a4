#pragma once

// Which sanitizer a test build carries. Instrumented code runs several times
// slower and allocates shadow memory: timing and memory bounds of tests hold
// only in plain builds.
namespace vela::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = kThreadSanitized;
#endif
#else
inline constexpr bool kSanitized = kThreadSanitized;
#endif

/// How much slower an instrumented program starts and stops, for the time
/// bounds of tests that run one.
inline constexpr int kSanitizerSlowdown = kSanitized ? 3 : 1;

} // namespace vela::test
