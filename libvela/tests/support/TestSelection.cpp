/*
 * Walks every registered test and stops at the first selected one from the given file.
 */
#include "TestSelection.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vela::test {

bool runsTestsOf(const char* file) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(t);
            // should_run() is settled when RUN_ALL_TESTS applies the filter. The paths must match
            // character for character.
            if (test.should_run() && std::strcmp(test.file(), file) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace vela::test
