// ctest-labels: threads program
// ctest-timeout: 300
// The malloc arenas of a playing sonarc: its many short-lived threads must
// share a capped few, or each keeps its own arena at its highest size.
#include "PlayingDevice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const auto kSlowdown = sonarc::test::kSanitizerSlowdown;
using sonarc::test::Mount;
const Mount& kA = sonarc::test::kMountA;
const Mount& kB = sonarc::test::kMountB;

// glibc reserves each heap of an arena other than the main one as one mapping
// of this size at an address aligned to it: what is in use is readable and
// writable, the rest inaccessible.
constexpr unsigned long long kHeapReserve = sizeof(long) == 8 ? 64ull << 20 : 1ull << 20;

struct Mapping {
    unsigned long long from = 0;
    unsigned long long to = 0;
    std::string access;
    bool anonymous = false;
};

std::vector<Mapping> mappingsOf(pid_t pid) {
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        Mapping mapping;
        char dash = 0;
        std::string offset, device, inode, path;
        in >> std::hex >> mapping.from >> dash >> mapping.to >> mapping.access >> offset >> device >> inode;
        mapping.anonymous = inode == "0" && !(in >> path);
        mappings.push_back(mapping);
    }
    return mappings;
}

/// The heaps of arenas other than the main one: anonymous readable and
/// writable mappings at an aligned address that, with the inaccessible rest
/// right after them, span one heap reserve.
int arenaHeaps(pid_t pid) {
    const std::vector<Mapping> mappings = mappingsOf(pid);
    int heaps = 0;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& used = mappings[i];
        if (!used.anonymous || used.access != "rw-p" || used.from % kHeapReserve != 0) {
            continue;
        }
        unsigned long long end = used.to;
        if (i + 1 < mappings.size() && mappings[i + 1].anonymous && mappings[i + 1].access == "---p" &&
            mappings[i + 1].from == used.to) {
            end = mappings[i + 1].to;
        }
        heaps += end - used.from == kHeapReserve ? 1 : 0;
    }
    return heaps;
}

class SonarcMallocArenasTest : public ::testing::Test, protected sonarc::test::PlayingDevice {};

// Playing, switching and losing a stream start and end threads by the
// dozen; two arenas serve them all: the main one and one heap.
TEST_F(SonarcMallocArenasTest, ThreadsOfAPlayingDeviceShareTwoArenas) {
    feed({kA, kB});
    configure(url(kA));
    writeList({channelJson(kA), channelJson(kB)});
    writeCurrent(channelJson(kA));
    start();
    ASSERT_TRUE(plays(kA, 25s)) << run->describe();
    for (const Mount* next : {&kB, &kA, &kB, &kA}) {
        EXPECT_EQ("200", put(channelJson(*next)));
        std::this_thread::sleep_for(3s);
    }
    // The playing stream goes; a switch away from it plays on.
    icecast.stopSource(kA.path);
    std::this_thread::sleep_for(3s * kSlowdown);
    EXPECT_EQ("200", put(channelJson(kB)));
    ASSERT_TRUE(plays(kB, 25s)) << run->describe();

    EXPECT_LE(arenaHeaps(run->process().pid()), 1)
        << vela::test::readBinaryFile("/proc/" + std::to_string(run->process().pid()) + "/maps");
    const vela::test::ExitStatus status = stop();
    EXPECT_TRUE(status.exitedWith(0)) << status.describe() << "\n" << run->describe();
}

} // namespace
