// ctest-labels: threads
// ctest-batch
#include "NameLookup.h"

#include "Eventually.h"
#include "Sanitizers.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vela::NameLookup;
using Clock = NameLookup::Clock;

namespace {

const auto kSlowdown = vela::test::kSanitizerSlowdown;

/// A resolver that holds every lookup until the test opens it, then answers
/// 192.0.2.1 (or throws, for the name "unknown"). Shared with the lookup
/// threads, which may outlive the test's objects.
struct HeldResolver {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> asked{0};

    static NameLookup::Resolver of(const std::shared_ptr<HeldResolver>& held) {
        return [held](const std::string& name) {
            ++held->asked;
            std::unique_lock<std::mutex> lock(held->mutex);
            held->opened.wait(lock, [&] { return held->open; });
            if (name == "unknown") {
                throw Poco::Net::HostNotFoundException(name);
            }
            return std::vector<Poco::Net::IPAddress>{Poco::Net::IPAddress("192.0.2.1")};
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

class NameLookupTest : public ::testing::Test {
protected:
    ~NameLookupTest() override {
        // The threads left behind end once the resolver answers.
        held->release();
        EXPECT_TRUE(vela::test::eventually([&] { return NameLookup::outstanding() == baseline; }, 10s));
    }

    const int baseline = NameLookup::outstanding();
    const std::shared_ptr<HeldResolver> held = std::make_shared<HeldResolver>();
    NameLookup lookup{HeldResolver::of(held)};
};

TEST_F(NameLookupTest, ALiteralAddressIsItsOwnAnswerWithoutTheResolver) {
    for (const char* literal : {"192.0.2.7", "::1", "fe80::1"}) {
        SCOPED_TRACE(literal);
        const auto addresses = lookup.resolve(literal, Clock::now() + 1s);
        ASSERT_EQ(addresses.size(), 1u);
        EXPECT_EQ(addresses.front(), Poco::Net::IPAddress(literal));
    }
    // Even when cut: nothing waits for a literal.
    lookup.cut();
    EXPECT_EQ(lookup.resolve("192.0.2.7", Clock::now() + 1s).size(), 1u);
    EXPECT_EQ(held->asked, 0);
}

TEST_F(NameLookupTest, TheResolversAnswerOrFailureReachesTheWaiter) {
    std::thread opener([&] {
        vela::test::eventually([&] { return held->asked > 0; }, 10s);
        held->release();
    });
    const auto addresses = lookup.resolve("station.example", Clock::now() + 30s);
    opener.join();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses.front().toString(), "192.0.2.1");
    EXPECT_THROW(lookup.resolve("unknown", Clock::now() + 30s), Poco::Net::HostNotFoundException);
}

TEST_F(NameLookupTest, ALookupNeverAnsweredEndsAtItsDeadlineAndItsThreadLater) {
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(lookup.resolve("station.example", start + 300ms), Poco::TimeoutException);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 300ms + 2s * kSlowdown);
    // Left behind, not ended: it still counts against the bound.
    EXPECT_EQ(NameLookup::outstanding(), baseline + 1);
    // A deadline already passed asks nothing.
    EXPECT_THROW(lookup.resolve("station.example", Clock::now()), Poco::TimeoutException);
    EXPECT_EQ(held->asked, 1);
}

// A cut from another thread ends the wait at once, refuses every later
// lookup without asking the resolver, and a withdrawn cut lets them go on.
TEST_F(NameLookupTest, ACutEndsTheWaitAndStaysUntilWithdrawn) {
    std::thread cutter([&] {
        vela::test::eventually([&] { return held->asked > 0; }, 10s);
        std::this_thread::sleep_for(100ms);
        lookup.cut();
    });
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(lookup.resolve("station.example", start + 60s), Poco::IOException);
    EXPECT_LT(Clock::now() - start, 5s * kSlowdown);
    cutter.join();

    EXPECT_THROW(lookup.resolve("other.example", Clock::now() + 60s), Poco::IOException);
    EXPECT_EQ(held->asked, 1);

    lookup.withdraw();
    held->release();
    EXPECT_EQ(lookup.resolve("other.example", Clock::now() + 30s).size(), 1u);
}

// Lookups left behind count against one bound for the process: past it a
// lookup fails at once instead of adding a thread, and once the resolver
// answers, the threads end and lookups go on.
TEST_F(NameLookupTest, LookupsLeftBehindAreBounded) {
    const int room = NameLookup::MAX_OUTSTANDING - baseline;
    ASSERT_GT(room, 0);
    for (int i = 0; i < room; ++i) {
        EXPECT_THROW(lookup.resolve("station.example", Clock::now() + 10ms), Poco::TimeoutException);
    }
    EXPECT_EQ(NameLookup::outstanding(), NameLookup::MAX_OUTSTANDING);
    const Clock::time_point start = Clock::now();
    try {
        lookup.resolve("station.example", start + 60s);
        ADD_FAILURE() << "a lookup past the bound went ahead";
    } catch (const Poco::IOException& e) {
        EXPECT_NE(e.displayText().find("too many name lookups"), std::string::npos) << e.displayText();
    }
    EXPECT_LT(Clock::now() - start, 1s * kSlowdown);
    EXPECT_EQ(held->asked, room);

    held->release();
    ASSERT_TRUE(vela::test::eventually([&] { return NameLookup::outstanding() == baseline; }, 10s));
    EXPECT_EQ(lookup.resolve("station.example", Clock::now() + 30s).size(), 1u);
}

// A thread whose waiter and lookup object are gone finishes on its own.
TEST_F(NameLookupTest, AThreadOutlivesItsLookupObject) {
    {
        NameLookup gone(HeldResolver::of(held));
        EXPECT_THROW(gone.resolve("station.example", Clock::now() + 10ms), Poco::TimeoutException);
    }
    EXPECT_EQ(NameLookup::outstanding(), baseline + 1);
}

} // namespace
