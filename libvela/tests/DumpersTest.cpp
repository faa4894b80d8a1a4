// ctest-labels: portable
#include "Exception.h"
#include "FrameFormat.h"
#include "audio/AudioFrame.h"
#include "audio/AudioFrameDumper.h"
#include "audio/AudioPacket.h"
#include "audio/FrameReplicator.h"
#include "audio/FrameSinkAdapter.h"
#include "audio/PacketDumper.h"

#include "FrameFactory.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "ReturnCodePrinter.h"
#include "TestDirectory.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vela::AudioFrame;
using vela::AudioPacket;
using vela::ReturnCode;
using vela::test::TestDirectory;

// Makes a packet without data whose pts equals its dts. The time base appears in the records as
// "stream_rate=1/44100".
AudioPacket packetAt(std::int64_t dts, std::int64_t duration) {
    AudioPacket packet;
    packet.packet.dts = dts;
    packet.packet.pts = dts;
    packet.packet.duration = duration;
    packet.timeBase = AVRational{1, 44100};
    return packet;
}

// Gives the lines without their newlines, and an empty list if the file cannot be opened. The
// tests call it after the dumper's scope has ended, when its output is complete.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// Keeps newlines and blank lines, for tests that compare the exact text.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Value of "key=" in a packet line.
std::string field(const std::string& line, const std::string& key) {
    // The leading blank makes the key match as a whole word: "rate" is not found inside
    // "stream_rate".
    const std::size_t start = line.find(" " + key + "=");
    if (start == std::string::npos) {
        return "";
    }
    // Skips the blank, the key and the "=", hence the 2. If no blank follows the value, substr()
    // takes the rest of the line.
    const std::size_t value = start + key.size() + 2;
    return line.substr(value, line.find(' ', value) - value);
}

// The gap is the dts minus the end of the previous packet, its dts plus its duration. The third
// packet gives 3456 - (1152 + 1152) = 1152, and the fourth, which goes back in time, 3000 - (3456
// + 1152) = -1608.
TEST(DumpersTest, PacketLinesShowTheGapToThePreviousPacket) {
    TestDirectory dir;
    {
        vela::PacketDumper dumper(dir.file("packets.txt"));
        for (std::int64_t dts : {0, 1152, 3456, 3000}) {
            AudioPacket packet = packetAt(dts, 1152);
            EXPECT_EQ(dumper.writePacket(packet), ReturnCode::OK);
        }
    }
    const auto written = lines(dir.file("packets.txt"));
    ASSERT_EQ(written.size(), 4u);
    const std::vector<std::string> skipped = {"0", "0", "1152", "-1608"};
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(field(written[i], "skipped"), skipped[i]) << written[i];
    }
}

TEST(DumpersTest, PacketRecordCarriesEveryField) {
    TestDirectory dir;
    {
        vela::PacketDumper dumper(dir.file("packets.txt"));
        // Before the first packet the expected dts is 0, so this one reports skipped=5000.
        AudioPacket known = packetAt(5000, 1152);
        known.packet.stream_index = 1;
        known.packet.pos = 4096;
        known.packet.flags = AV_PKT_FLAG_KEY;
        known.packet.pts = 5001;
        known.packet.size = 417;
        EXPECT_EQ(dumper.writePacket(known), ReturnCode::OK);
        // AV_NOPTS_VALUE is the smallest 64-bit integer and is printed as such, but the gap treats
        // it as 0: 0 - (5000 + 1152) = -6152.
        AudioPacket untimed = packetAt(AV_NOPTS_VALUE, 0);
        untimed.packet.pts = AV_NOPTS_VALUE;
        // The position is printed as an unsigned 64-bit number, so -1 appears as
        // 18446744073709551615.
        untimed.packet.pos = -1;
        EXPECT_EQ(dumper.writePacket(untimed), ReturnCode::OK);
    }
    EXPECT_EQ(lines(dir.file("packets.txt")),
              (std::vector<std::string>{
                  "packet: stream=1 pos=4096 flags=0x01 dts=5000 pts=5001 duration=1152 stream_rate=1/44100 "
                  "size=417 skipped=5000 units",
                  "packet: stream=0 pos=18446744073709551615 flags=0x00 dts=-9223372036854775808 "
                  "pts=-9223372036854775808 duration=0 stream_rate=1/44100 size=0 skipped=-6152 units",
              }));
}

TEST(DumpersTest, FrameRecordIsOneBlock) {
    TestDirectory dir;
    const vela::FrameFormat format(vela::ChannelLayout::STEREO, vela::SampleFormat::FLTP, 48000);
    {
        vela::AudioFrameDumper dumper(dir.file("frames.txt"));
        // This pts is 2 to the power of 33, so a record that cut it to 32 bits would show 0.
        AudioFrame frame = vela::test::makeFrame(format, 1024, 8589934592LL);
        frame.frame->flags = 0x2;
        EXPECT_EQ(dumper.writeFrame(frame), ReturnCode::OK);
        EXPECT_EQ(frame.frame->nb_samples, 1024); // the writer's frame is left alone
    }
    // FFmpeg may pad a plane beyond its 1024 * 4 bytes, so the expected size is taken from a frame
    // made the same way.
    const int linesize = vela::test::makeFrame(format, 1024).frame->linesize[0];
    EXPECT_EQ(fileText(dir.file("frames.txt")), "frame: pts=8589934592 num_samples=1024 sample_rate=48000\n"
                                                "    format       : 8\n"
                                                "    channels     : 2\n"
                                                "    #bytes/plane : " +
                                                    std::to_string(linesize) +
                                                    "\n"
                                                    "    ch_layout    : 0x3\n"
                                                    "    flags        : 0x00000002\n\n");
}

// Works in a child process, which can redirect its standard output and change its working
// directory without disturbing the test runner.
TEST(DumpersTest, OnlyTheExactWordSelectsStandardOutput) {
    TestDirectory dir;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        // The two names that are not the exact word become relative file names, so the child has
        // to stand in the temporary folder.
        if (::chdir(dir.path().c_str()) != 0) {
            ::_exit(2);
        }
        {
            // All three dumpers are destroyed at the end of this block, before the next line is
            // printed: the text after it proves that a dumper does not close standard output.
            vela::PacketDumper toStdout(":stdout");
            vela::PacketDumper blank(":stdout ");
            vela::PacketDumper capitals(":STDOUT");
            AudioPacket packet = packetAt(7, 1);
            (void)toStdout.writePacket(packet);
            (void)blank.writePacket(packet);
            (void)capitals.writePacket(packet);
        }
        // The flush in std::endl is needed, as _exit() ends the child without flushing any stream.
        std::cout << "still open" << std::endl;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[256];
    // Reads until end of file, which comes once the child has ended, because the parent has closed
    // its own writing end. Reading before waitpid() keeps a full pipe from blocking the child.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Each dumper counts gaps for itself from 0, so all three write the same record with
    // skipped=7.
    const std::string record =
        "packet: stream=0 pos=0 flags=0x00 dts=7 pts=7 duration=1 stream_rate=1/44100 size=0 skipped=7 units\n";
    EXPECT_EQ(output, record + "still open\n");
    EXPECT_EQ(fileText(dir.file(":stdout ")), record);
    EXPECT_EQ(fileText(dir.file(":STDOUT")), record);
}

TEST(DumpersTest, Mp3PacketRecordsMatchTheProbe) {
    TestDirectory dir;
    const std::string mp3 = dir.file("sine.mp3");
    vela::test::makeSine(mp3, {"-c:a", "libmp3lame", "-b:a", "128k"}, 5);
    const std::vector<AudioPacket> packets = vela::test::readPackets(mp3);
    {
        vela::PacketDumper dumper(dir.file("packets.txt"));
        // Copied for each round, because the list is const and writePacket() takes a packet it
        // could change.
        for (AudioPacket packet : packets) {
            ASSERT_EQ(dumper.writePacket(packet), ReturnCode::OK);
        }
    }
    std::vector<std::vector<std::string>> probed;
    // ffprobe prints the fields in its own order, with pts ahead of dts, whatever order is asked
    // for here.
    std::istringstream probe(vela::test::runTool(
        "ffprobe", {"-v", "error", "-show_entries", "packet=dts,pts,duration,size,flags", "-of", "csv=p=0", mp3}));
    for (std::string line; std::getline(probe, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, ',');) {
            fields.push_back(part);
        }
        if (fields.size() >= 5) { // pts, dts, duration, size, flags
            probed.push_back(fields);
        }
    }
    const auto written = lines(dir.file("packets.txt"));
    // At 44100 Hz, five seconds make about 191 packets of 1152 samples, so this bound catches a
    // file that was hardly read.
    ASSERT_GT(written.size(), 100u);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(written.size(), probed.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i]);
        EXPECT_EQ(field(written[i], "pts"), probed[i][0]);
        EXPECT_EQ(field(written[i], "dts"), probed[i][1]);
        EXPECT_EQ(field(written[i], "duration"), probed[i][2]);
        EXPECT_EQ(field(written[i], "size"), probed[i][3]);
        // ffprobe marks a key packet with the letter K, the dumper with a bit in a hexadecimal
        // number. AV_PKT_FLAG_KEY is 1, so the masked value is 1 or 0.
        const bool key = probed[i][4].find('K') != std::string::npos;
        EXPECT_EQ(std::stoi(field(written[i], "flags"), nullptr, 16) & AV_PKT_FLAG_KEY, key ? 1 : 0);
    }
}

TEST(DumpersTest, FrameDumperLeavesTheFrameToTheOtherBranches) {
    TestDirectory dir;
    const vela::FrameFormat format(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);
    std::vector<AudioFrame> captured;
    auto capture = std::make_shared<vela::FrameSinkAdapter>([&](AudioFrame& frame) {
        captured.push_back(frame);
        return ReturnCode::OK;
    });
    vela::FrameReplicator replicator(false);
    // Added ahead of the capturing sink, so that a change the dumper made to the frame could show
    // up in what is captured.
    replicator.addFrameSink(std::make_shared<vela::AudioFrameDumper>(dir.file("frames.txt")));
    replicator.addFrameSink(capture);
    for (int i = 0; i < 3; ++i) {
        // The ramp goes on from frame to frame, so each frame has its own samples and a mix-up
        // would be noticed. A result of -1 from firstMismatch() means that none differ.
        AudioFrame frame = vela::test::makeFrame(format, 480, i * 480, vela::test::SamplePattern::RAMP, i * 480);
        ASSERT_EQ(replicator.writeFrame(frame), ReturnCode::OK);
        EXPECT_EQ(vela::test::firstMismatch(frame.frame, vela::test::SamplePattern::RAMP, i * 480), -1);
    }
    ASSERT_EQ(captured.size(), 3u);
    // Looked at after all writes, so that a captured frame overwritten by a later one would fail.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(captured[i].frame, nullptr);
        EXPECT_EQ(captured[i].frame->nb_samples, 480);
        EXPECT_EQ(vela::test::firstMismatch(captured[i].frame, vela::test::SamplePattern::RAMP, i * 480), -1);
    }
}

// A folder cannot be opened for writing, whatever the user's rights are, so this fails the same
// way for every user.
TEST(DumpersTest, UnopenablePathThrows) {
    TestDirectory dir;
    const std::string expected = "cannot open dump file '" + dir.path() + "'";
    vela::test::LogCapture log;
    try {
        vela::PacketDumper dumper(dir.path());
        ADD_FAILURE() << "a directory opened as a dump file";
    } catch (const vela::InputOutputException& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_THROW(vela::AudioFrameDumper(dir.file("missing/frames.txt")), vela::InputOutputException);
    // The second failure names another path, so the first message must be found exactly once.
    EXPECT_EQ(log.count(expected, Poco::Message::PRIO_ERROR), 1);
}

// The last record shows that the end of the output, which may still sit in a buffer, reaches the
// file upon destruction.
TEST(DumpersTest, DestroyedDumperLeavesEveryRecordInTheFile) {
    TestDirectory dir;
    {
        vela::PacketDumper dumper(dir.file("packets.txt"));
        for (int i = 0; i < 5000; ++i) {
            AudioPacket packet = packetAt(i * 1152LL, 1152);
            ASSERT_EQ(dumper.writePacket(packet), ReturnCode::OK);
        }
        // After this call a write is answered with E_EOF and adds no record: the count stays at
        // 5000, and the last line still has dts 4999 * 1152 = 5758848 instead of the late packet's
        // 0.
        dumper.drain(true); // closes nothing
        AudioPacket late = packetAt(0, 0);
        EXPECT_EQ(dumper.writePacket(late), ReturnCode::E_EOF);
    }
    const auto written = lines(dir.file("packets.txt"));
    ASSERT_EQ(written.size(), 5000u);
    EXPECT_EQ(field(written.back(), "dts"), std::to_string(4999 * 1152LL));
}

} // namespace
