#pragma once

// Which sanitizer a test build carries. Instrumented code runs several times
// slower and allocates shadow memory: timing and memory bounds of tests hold
// only in plain builds.
namespace vela::test {

// GCC says it by macro, clang by __has_feature, which GCC 12 lacks.
#if defined(__has_feature)
#define VELA_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define VELA_TEST_HAS_FEATURE(name) 0
#endif

inline constexpr bool kThreadSanitized =
#if defined(__SANITIZE_THREAD__) || VELA_TEST_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kSanitized = kThreadSanitized ||
#if defined(__SANITIZE_ADDRESS__) || VELA_TEST_HAS_FEATURE(address_sanitizer)
                                   true;
#else
                                   false;
#endif

/// How much slower an instrumented program starts and stops, for the time
/// bounds of tests that run one.
inline constexpr int kSanitizerSlowdown = kSanitized ? 3 : 1;

} // namespace vela::test
