#pragma once

namespace vela::test {

/// Whether this run of the test program runs a test defined in `file` (the
/// caller's __FILE__). A program holds the tests of several files: a global
/// environment of one file sets up only for that file's tests.
bool runsTestsOf(const char* file);

} // namespace vela::test
