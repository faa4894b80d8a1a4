// A program's view of libvela: public headers and the shared library only.
#include "Exception.h"
#include "FrameFormat.h"
#include "NumberConversion.h"
#include "ObjectBase.h"
#include "ReturnCode.h"
#include "audio/AudioFrame.h"
#include "audio/FrameConnector.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/FrameSinkImpl.h"
#include "audio/FrameSourceImpl.h"
#include "audio/SdpGenerator.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::ReturnCode;

// Exceptions thrown inside the library match the program's handlers: their
// typeinfo is the library's.
TEST(InstalledLibraryTest, LibraryExceptionsAreCaughtByTheirBase) {
    // FrameFormat rejects the rate 12345 in its constructor, so a discarded temporary is enough to
    // throw. FAIL() is reached only when nothing was thrown.
    try {
        vela::FrameFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 12345);
        FAIL() << "no exception";
    } catch (vela::Exception& e) {
        EXPECT_STREQ(e.what(), "Unsupported sample rate");
        // The handler sees only the base type; the cast back to the derived type needs the same
        // typeinfo on both sides of the library.
        EXPECT_NE(dynamic_cast<vela::UnsupportedException*>(&e), nullptr);
    }
    EXPECT_THROW(vela::SdpGenerator::forUrl("http://127.0.0.1:5004"), vela::InvalidArgumentsException);
}

TEST(InstalledLibraryTest, DynamicCastAcrossTheLibraryFace) {
    std::shared_ptr<vela::FrameSink> sink = std::make_shared<vela::FrameConnector>();
    // Program code casts from one base to another through the run-time type of the complete
    // FrameConnector.
    auto* source = dynamic_cast<vela::FrameSource*>(sink.get());
    ASSERT_NE(source, nullptr);
    auto* object = dynamic_cast<vela::ObjectBase*>(sink.get());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(source->getSourceName(), object->getObjectName());
    // The pointer form of dynamic_cast answers a mismatch with null instead of throwing.
    EXPECT_EQ(dynamic_cast<vela::FrameSinkAdapter*>(sink.get()), nullptr);
}

TEST(InstalledLibraryTest, InlineFunctionsAndTemplates) {
    // The result constants are set up by a static object of the header.
    EXPECT_TRUE(ReturnCode::OK.ok);
    EXPECT_FALSE(ReturnCode::E_BADSTATE.ok);

    int value = 0;
    EXPECT_TRUE(vela::toInteger("-42", &value));
    EXPECT_EQ(value, -42);
    // 99999999999 is above the 2147483647 a 32-bit int can hold, so the conversion must report
    // failure rather than wrap.
    EXPECT_FALSE(vela::toInteger("99999999999", &value));
}

TEST(InstalledLibraryTest, MovedFrameLeavesAnEmptySource) {
    AudioFrame frame;
    frame.frame->nb_samples = 64;
    frame.metadata["title"] = "t";
    AudioFrame moved(std::move(frame));
    EXPECT_EQ(moved.frame->nb_samples, 64);
    EXPECT_EQ(frame.frame, nullptr);
    // A moved-from frame must still accept an assignment: its null pointer is replaced, and the
    // title arrives after one move and one copy.
    frame = moved;
    EXPECT_EQ(frame.frame->nb_samples, 64);
    EXPECT_EQ(frame.metadata.at("title"), "t");
}

// A stage written in the program with the library's kit: it counts frames and
// passes them on; drain and flush travel through it to the sink below.
class CountingStage : public vela::ObjectBase, public vela::FrameSink, public vela::FrameSource {
public:
    // Bases are constructed before members, so the name and logger that Impl takes already exist.
    // One Impl serves both the sink and the source side, and the stage keeps ownership of it.
    CountingStage() : ObjectBase("counter"), impl(std::make_unique<Impl>(getObjectName(), &getLogger())) {
        setFrameSinkImpl(impl.get());
        setFrameSourceImpl(impl.get());
    }

    int drains() const { return impl->drains; }

private:
    struct Impl : vela::FrameSinkImpl, vela::FrameSourceImpl {
        Impl(const std::string& name, Poco::Logger* logger)
            : FrameSinkImpl(name, logger),
              FrameSourceImpl(name, logger) {
            sourceSide = this;
        }
        ReturnCode writeFrame(AudioFrame& frame) override {
            // Counts sample frames, not AudioFrame objects: two writes of 32 samples make 64. With
            // no sink attached the frame is still counted and the result is OK.
            frameCount += frame.frame->nb_samples;
            return sink ? sink->writeFrame(frame) : ReturnCode::OK;
        }
        // Only records that a drain arrived; it does not forward anything itself.
        void drain() override { ++drains; }
        void flush() override {}

        int drains = 0;
    };
    std::unique_ptr<Impl> impl;
};

TEST(InstalledLibraryTest, StageWrittenOutsideTheLibrary) {
    std::vector<std::int64_t> received;
    auto bottom = std::make_shared<vela::FrameSinkAdapter>([&received](AudioFrame& frame) {
        received.push_back(frame.frame->pts);
        return ReturnCode::OK;
    });
    auto stage = std::make_shared<CountingStage>();
    // The chain is top, stage, bottom; each frame written to top must reach the lambda with its
    // pts unchanged.
    stage->setFrameSink(bottom);
    auto top = std::make_shared<vela::FrameConnector>();
    top->setFrameSink(stage);

    for (std::int64_t pts : {10, 20}) {
        AudioFrame frame;
        frame.frame->nb_samples = 32;
        frame.frame->pts = pts;
        ASSERT_TRUE(top->writeFrame(frame).ok);
    }
    EXPECT_EQ(received, (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(stage->getcurrentFrameCount(), 64);

    top->drain(true);
    EXPECT_EQ(stage->drains(), 1);
    AudioFrame late;
    // Neither Impl::writeFrame nor the lambda returns this code, so it comes from the library's
    // own handling of a write after a drain.
    EXPECT_EQ(stage->writeFrame(late).code, ReturnCode::E_BADSTATE.code);
}

} // namespace
