/*
 * Checks that PacketSinkAdapter turns a packet write into a call of a handler and gives the writer
 * the handler's result or exception. A second write, after a drain, a flush or a throw, then shows
 * whether the adapter is closed or still usable.
 */
#include "audio/PacketSinkAdapter.h"
#include "audio/AudioPacket.h"
#include "ReturnCodePrinter.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using vela::AudioPacket;
using vela::PacketSinkAdapter;
using vela::ReturnCode;

TEST(PacketSinkAdapterTest, TheHandlersResultIsTheWritesResult) {
    int calls = 0;
    PacketSinkAdapter adapter([&](AudioPacket& packet) {
        ++calls;
        EXPECT_EQ(packet.packet.pts, 42);
        return ReturnCode::E_IO;
    });
    AudioPacket packet;
    packet.packet.pts = 42;
    EXPECT_EQ(adapter.writePacket(packet), ReturnCode::E_IO);
    EXPECT_EQ(calls, 1);

    adapter.drain(true);
    // After a drain the adapter answers by itself, so the call count stays at 1.
    EXPECT_EQ(adapter.writePacket(packet), ReturnCode::E_EOF);
    EXPECT_EQ(calls, 1);
}

TEST(PacketSinkAdapterTest, AHandlersExceptionReachesTheWriter) {
    bool fail = true;
    PacketSinkAdapter adapter([&](AudioPacket&) {
        if (fail) {
            throw std::runtime_error("handler failed");
        }
        return ReturnCode::OK;
    });
    AudioPacket packet;
    EXPECT_THROW(adapter.writePacket(packet), std::runtime_error);
    fail = false;
    EXPECT_EQ(adapter.writePacket(packet), ReturnCode::OK); // the guard is free again
}

TEST(PacketSinkAdapterTest, AnEmptyHandlerThrowsToTheWriter) {
    // Construction accepts an empty std::function; the failure shows only on the first write, as
    // std::bad_function_call.
    PacketSinkAdapter adapter{PacketSinkAdapter::Handler()};
    AudioPacket packet;
    EXPECT_THROW(adapter.writePacket(packet), std::bad_function_call);
    adapter.flush(); // the guard is free again
    EXPECT_EQ(adapter.writePacket(packet), ReturnCode::E_EOF);
}

} // namespace
