// ctest-labels: threads portable
#include "platform/SharedText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The portal thread replaces the key while download threads read it.
TEST(SharedTextTest, ReadersSeeOnlyWholeValues) {
    SharedText key;
    const std::string first(64, 'a');
    // The lengths differ too, so a size from one value with characters from the other matches
    // neither.
    const std::string second(300, 'b'); // beyond the small-string buffer
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            key = (i % 2 == 0) ? second : first;
        }
        // Written before done is set, so the final value is empty for certain once the writer is
        // joined.
        key = "";
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string seen = key.get();
                // Empty is a whole value as well: readers may run before the first assignment or
                // after the last.
                if (!seen.empty() && seen != first && seen != second) {
                    ++torn;
                }
            }
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(key.empty());
}

} // namespace
