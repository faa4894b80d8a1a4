// ctest-timeout: 300
#include "CannedResponder.h"
#include "ClientTrust.h"
#include "Eventually.h"
#include "IcecastServer.h"
#include "LibraryInit.h"
#include "LogCapture.h"
#include "MediaTools.h"
#include "PacketCaptureSink.h"
#include "PcmCaptureSink.h"
#include "PeerProcess.h"
#include "PeerServers.h"
#include "ProxyConfiguration.h"
#include "ReturnCodePrinter.h"
#include "TestCertificates.h"
#include "TestDirectory.h"
#include "Utf8Text.h"
#include "audio/AudioDecoder.h"
#include "audio/AudioPacket.h"
#include "audio/SourceInfo.h"
#include "audio/StreamInput.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Format.h>
#include <Poco/Message.h>
#include <Poco/Net/NetSSL.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>
#include <memory>
#include <string>

namespace {

using namespace vela;
using test::LogCapture;
using test::PacketCaptureSink;
using test::PcmCaptureSink;

// A name that breaks naive URI handling: space, '#', '?', '%' and UTF-8.
const std::string kOddName = "Track #1 ?100% \xC3\xBC.mp3";
// The percent-encoded form of kOddName: ' ' is %20, '#' is %23, '?' is %3F, '%' is %25 and the two
// UTF-8 bytes C3 BC are %C3%BC. The file on disk has the plain name and the URLs use this one, so
// the two constants must change together.
const std::string kOddNameEncoded = "Track%20%231%20%3F100%25%20%C3%BC.mp3";

// Gives null when no stream has a known codec, and decodeAll hands that result straight to the
// AudioDecoder. The info itself must not be null.
std::shared_ptr<const StreamInfo> firstKnownStream(const std::shared_ptr<SourceInfo>& info) {
    for (const auto& stream : info->streams) {
        if (stream->getCodecId() != CodecId::UNKNOWN) {
            return stream;
        }
    }
    return nullptr;
}

// When the open fails, lastCode keeps its -1, info stays null and pcm stays empty. The tests
// therefore assert openCode before they look at info.
struct Decoded {
    int openCode = -1;
    int lastCode = -1;
    std::shared_ptr<SourceInfo> info;
    std::vector<std::int16_t> pcm;
};

// Opens `url`, decodes the chosen stream to the end and drains.
Decoded decodeAll(const std::string& url) {
    Decoded result;
    StreamInput input;
    input.setTimeout(5000);
    result.openCode = input.open(url, "", {}, CodecId::UNKNOWN).code;
    if (result.openCode != ReturnCode::OK.code) {
        return result;
    }
    result.info = input.getSourceInfo();
    // The decoder is itself the sink that readPacket writes to, and the capture is the sink of the
    // decoder: packets go from the input to the decoder, and its frames end up in capture.
    auto decoder = std::make_shared<AudioDecoder>(firstKnownStream(result.info));
    auto capture = std::make_shared<PcmCaptureSink>();
    decoder->setFrameSink(capture);
    ReturnCode rc = ReturnCode::OK;
    // The body is empty because readPacket delivers the packet to the sink on its own. The loop
    // stops at the first result that is not ok, and the end of the input counts as one, so a good
    // file leaves E_EOF in lastCode.
    while ((rc = input.readPacket(decoder)).ok) {
    }
    result.lastCode = rc.code;
    // The drain has to come before samples() is taken: a decoder may still hold frames after the
    // last packet, and they would be missing from the end of the PCM.
    decoder->drain(true);
    result.pcm = capture->samples();
    return result;
}

// Every packet of `url` with its metadata, and the final result.
std::vector<AudioPacket> readAll(const std::string& url, int* lastCode = nullptr) {
    StreamInput input;
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // and the code goes on. The first readPacket then returns E_BADSTATE, the loop ends at once
    // and the caller gets an empty list.
    EXPECT_TRUE(input.open(url, "", {}, CodecId::UNKNOWN).ok) << url;
    auto capture = std::make_shared<PacketCaptureSink>();
    ReturnCode rc = ReturnCode::OK;
    while ((rc = input.readPacket(capture)).ok) {
    }
    if (lastCode != nullptr) {
        *lastCode = rc.code;
    }
    return capture->packets();
}

// Media and peers are made on first use: each test runs in its own process.
class StreamInputTest : public ::testing::Test {
protected:
    // nginx goes first because it was started with the directory and the certificates. A pointer
    // that is still null is fine here, so a test that asked for no server or file needs no special
    // case.
    static void TearDownTestSuite() {
        delete nginx;
        delete certs;
        delete dir;
    }
    // Creates the directory together with its www subdirectory, so whoever gets a path from
    // wwwDir() can write there at once.
    static const test::TestDirectory& directory() {
        if (dir == nullptr) {
            dir = new test::TestDirectory;
            dir->makeDirectory("www");
        }
        return *dir;
    }
    static std::string wwwDir() { return directory().file("www"); }
    // The path of a served file, made when first asked for.
    static std::string media(const std::string& name) {
        // The file itself is the cache: if it exists it is returned as it is. A name that matches
        // none of the branches below creates nothing and still gets its path back, so a new media
        // file needs a branch here.
        const std::string path = wwwDir() + "/" + name;
        if (Poco::File(path).exists()) {
            return path;
        }
        const std::string sine = "sine=frequency=1000:sample_rate=44100:duration=3";
        if (name == "s.mp3") {
            // Ten seconds at 44.1 kHz, on which the sample counts in the tests rest: 441000
            // samples per channel.
            test::makeSine(path, {"-c:a", "libmp3lame", "-b:a", "128k"}, 10);
        } else if (name == kOddName) {
            // The nested call makes s.mp3 first if it is not there yet, so the order in which
            // tests ask for files does not matter.
            Poco::File(media("s.mp3")).copyTo(path);
        } else if (name == "video-first.mp4") {
            // The order of the two -map options makes the video stream 0 and the audio stream 1,
            // and the tests check for that index. The sine source is mono, hence -ac 2.
            test::ffmpeg({"-f", "lavfi", "-i", "color=s=64x64:d=3", "-f", "lavfi", "-i", sine, "-map", "0:v", "-map",
                          "1:a", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac", path});
        } else if (name == "video-first.mkv") {
            test::ffmpeg({"-f", "lavfi", "-i", "color=s=64x64:d=3", "-f", "lavfi", "-i", sine, "-map", "0:v", "-map",
                          "1:a", "-ac", "2", "-c:v", "mjpeg", "-c:a", "libmp3lame", path});
        } else if (name == "delayed.mkv") {
            // Audio delayed by 1 s behind the video, with a container title.
            test::ffmpeg({"-f",         "lavfi",    "-i",   "color=s=64x64:d=3",
                          "-itsoffset", "1",        "-f",   "lavfi",
                          "-i",         sine,       "-map", "0:v",
                          "-map",       "1:a",      "-ac",  "2",
                          "-c:v",       "mjpeg",    "-c:a", "libmp3lame",
                          "-metadata",  "title=T1", path});
        }
        return path;
    }
    // Starts nginx on the first call, and later calls only build the URL. The path is appended as
    // it is, so the caller must encode it. The served file is not created here: media() has to be
    // called for it as well.
    static std::string http(const std::string& path) {
        if (nginx == nullptr) {
            certs = new test::TestCertificates(directory().path());
            // The extra location answers with a redirect to s.mp3 over https, for the test that
            // follows a redirect from http. release() hands the process to the static pointer, and
            // TearDownTestSuite deletes it.
            nginx = test::startNginx(directory(), *certs,
                                     "location = /to-https { return 302 https://127.0.0.1:@HTTPS_PORT@/s.mp3; }")
                        .release();
            // Poco's SSL support is initialised before the client trust is installed. The trust is
            // the CA file of the test certificates, so https inputs accept this nginx from here on
            // unless a test installs another one.
            Poco::Net::initializeSSL();
            installClientTrust(certs->caCertificate);
        }
        return "http://127.0.0.1:" + std::to_string(nginx->port(0)) + "/" + path;
    }
    static std::string https(const std::string& host, const std::string& path) {
        // Called for its side effect: it makes sure nginx runs, so that the pointer is not null on
        // the next line. The returned URL is not needed.
        http(path);
        return "https://" + host + ":" + std::to_string(nginx->port(1)) + "/" + path;
    }

    // Raw pointers, so that TearDownTestSuite decides when and in which order the objects go,
    // rather than static destruction at exit.
    static test::TestDirectory* dir;
    static test::TestCertificates* certs;
    static test::PeerProcess* nginx;
};
test::TestDirectory* StreamInputTest::dir = nullptr;
test::TestCertificates* StreamInputTest::certs = nullptr;
test::PeerProcess* StreamInputTest::nginx = nullptr;

// Opens the same audio by plain path, file URL, http and https, with schemes in capitals and with
// the odd name, and expects the same PCM as from the ffmpeg reference each time.
TEST_F(StreamInputTest, Mp3DecodesAsFfmpegDoesInEveryUrlForm) {
    const auto reference = test::referenceDecode(media("s.mp3"));
    // 10 s at 44100 Hz in 2 channels are 882000 interleaved samples. The exact count means that
    // the reference holds no encoder delay or padding, so the size check below demands the same of
    // the library.
    ASSERT_EQ(reference.size(), 441000u * 2);
    // The elements of a braced list are evaluated from left to right. The entry that uses
    // nginx->port(0) must stay behind the first http() call, which starts nginx; before that the
    // pointer is null.
    const std::string cases[] = {
        media("s.mp3"),
        "file://" + media("s.mp3"),
        "FILE://" + media("s.mp3"),
        http("s.mp3"),
        "HTTP://127.0.0.1:" + std::to_string(nginx->port(0)) + "/s.mp3",
        media(kOddName),
        "file://" + wwwDir() + "/" + kOddNameEncoded,
        http(kOddNameEncoded),
        https("127.0.0.1", "s.mp3"),
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        const Decoded decoded = decodeAll(url);
        // This must be an ASSERT: after a failed open info is null and the description check below
        // would dereference it.
        ASSERT_EQ(decoded.openCode, ReturnCode::OK.code);
        EXPECT_EQ(decoded.lastCode, ReturnCode::E_EOF.code);
        EXPECT_EQ(decoded.pcm.size(), reference.size());
        // One step of a 16-bit sample is allowed for differences in rounding.
        EXPECT_LE(test::maxDifference(decoded.pcm, reference), 1);
        const std::string text = decoded.info->streams.at(0)->toString();
        // The whole line is compared, with its padding and the newline at the end. Without the
        // newline a channel count of 2 would also match a number that merely starts with 2.
        for (const char* line : {"    codec          : MP3\n", "    channels       : 2\n",
                                 "    channel layout : STEREO\n", "    sample rate    : 44100 Hz\n"}) {
            EXPECT_NE(text.find(line), std::string::npos) << text;
        }
    }
}

// Makes a two-second sine per codec and container, and compares both the decoded PCM and the
// printed stream description.
TEST_F(StreamInputTest, EveryCodecDecodesAsFfmpegDoes) {
    test::TestDirectory local;
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        int channels;
        const char* codecName;
        const char* layout;
    };
    // The channel count of a row is used twice: makeSine produces the file with it, and the
    // description must report it. The last two columns are the texts that toString() prints, not
    // names known to ffmpeg.
    const Case cases[] = {
        {"s.flac", {"-c:a", "flac"}, 2, "FLAC", "STEREO"},
        {"s.aac", {"-c:a", "aac", "-b:a", "128k"}, 2, "AAC", "STEREO"},
        {"s.m4a", {"-c:a", "aac", "-b:a", "128k"}, 2, "AAC", "STEREO"},
        {"s.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, 2, "VORBIS", "STEREO"},
        {"s.opus", {"-c:a", "libopus", "-b:a", "96k"}, 2, "OPUS", "STEREO"},
        {"s.wav", {"-c:a", "pcm_s16le"}, 2, "S16LE", "STEREO"},
        {"mulaw.wav", {"-ar", "8000", "-c:a", "pcm_mulaw"}, 1, "MULAW", "MONO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = local.file(c.name);
        test::makeSine(path, c.codec, 2, c.channels);
        const Decoded decoded = decodeAll(path);
        ASSERT_EQ(decoded.openCode, ReturnCode::OK.code);
        EXPECT_EQ(decoded.lastCode, ReturnCode::E_EOF.code);
        // The reference is decoded from the same encoded file, not taken from the original sine,
        // so what a lossy codec changes is the same on both sides and does not count as a
        // difference.
        const auto reference = test::referenceDecode(path);
        EXPECT_EQ(decoded.pcm.size(), reference.size());
        EXPECT_LE(test::maxDifference(decoded.pcm, reference), 1);
        const std::string text = decoded.info->streams.at(0)->toString();
        EXPECT_NE(text.find(std::string("    codec          : ") + c.codecName + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("    channels       : " + std::to_string(c.channels) + "\n"), std::string::npos);
        EXPECT_NE(text.find(std::string("    channel layout : ") + c.layout + "\n"), std::string::npos);
    }
}

// The video stream is left out of the source info with one warning, while the audio keeps its
// index from the container. The audio must still come out complete.
TEST_F(StreamInputTest, VideoFirstFilesDeliverTheirWholeAudio) {
    for (const char* name : {"video-first.mp4", "video-first.mkv"}) {
        SCOPED_TRACE(name);
        LogCapture logs;
        const Decoded decoded = decodeAll(media(name));
        ASSERT_EQ(decoded.openCode, ReturnCode::OK.code);
        EXPECT_EQ(decoded.lastCode, ReturnCode::E_EOF.code);
        ASSERT_EQ(decoded.info->streams.size(), 1u);
        // The list holds one entry but the index is 1: the position in the list and the stream
        // index of the container are different things, and packets are matched by the latter.
        EXPECT_EQ(decoded.info->streams[0]->getIndex(), 1);
        const auto warnings = logs.texts("sourceinfoloader");
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 looks at the start of the text only, so this checks a prefix.
        EXPECT_EQ(warnings[0].rfind("Stream [0]: ", 0), 0u) << warnings[0];
        // The audio is mapped by hand, so the reference holds just the stream that the library
        // decodes.
        const auto reference = test::referenceDecode(media(name), {"-map", "0:a"});
        EXPECT_EQ(decoded.pcm.size(), reference.size());
        EXPECT_LE(test::maxDifference(decoded.pcm, reference), 1);
        // The demuxer still returns the video packets, and they are dropped while reading. The
        // test asks for at least one such warning and does not fix their number.
        EXPECT_GT(logs.count("ignoring packet for stream index 0", Poco::Message::PRIO_WARNING), 0);
    }
}

// The audio of delayed.mkv starts one second late, so video packets come before the first audio
// packet. For a local file the title still reaches that audio packet; over http it does not.
TEST_F(StreamInputTest, MetadataOfALeadingVideoPacketWaitsOnlyForFiles) {
    struct Case {
        std::string url;
        bool titleExpected;
    };
    // media() stands first and also creates the file that nginx serves for the second entry;
    // http() would only build its URL.
    const Case cases[] = {{media("delayed.mkv"), true}, {http("delayed.mkv"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto packets = readAll(c.url);
        ASSERT_FALSE(packets.empty());
        for (const auto& packet : packets) {
            EXPECT_EQ(packet.packet.stream_index, 1);
        }
        const auto& first = packets.front().metadata;
        // Compares two booleans: for the file the title must be there and be T1, for http it must
        // not be.
        EXPECT_EQ(first.count("title") == 1 && first.at("title") == "T1", c.titleExpected);
        // In both cases metadata may come with the first delivered packet only; these files have
        // no updates later on.
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_TRUE(packets[i].metadata.empty()) << i;
        }
    }
}

TEST_F(StreamInputTest, FirstPacketCarriesTheContainerMetadata) {
    test::TestDirectory local;
    test::makeSine(local.file("t.mp3"), {"-c:a", "libmp3lame"}, 1, 2, 44100, {"-metadata", "title=Sine 1k"});
    LogCapture logs;
    const auto packets = readAll(local.file("t.mp3"));
    ASSERT_GT(packets.size(), 2u);
    EXPECT_EQ(packets[0].metadata.at("title"), "Sine 1k");
    EXPECT_TRUE(packets[1].metadata.empty());
    // The same entry that travels with the packet is also logged, once and at information level.
    EXPECT_EQ(logs.count("title=Sine 1k", Poco::Message::PRIO_INFORMATION), 1);
    EXPECT_EQ(packets[0].timeBase.num, 1);
    // 14112000 is 320 times 44100, so one sample at 44.1 kHz lasts 320 ticks and a frame of 1152
    // samples lasts 368640.
    EXPECT_EQ(packets[0].timeBase.den, 14112000);
}

TEST_F(StreamInputTest, StreamMetadataUpdatesTravelWithOnePacket) {
    // A chained Ogg file: the second link's comments update the stream's metadata.
    test::TestDirectory local;
    test::makeSine(local.file("a.ogg"), {"-c:a", "libvorbis"}, 1, 2, 44100, {"-metadata", "title=A"});
    test::makeSine(local.file("b.ogg"), {"-c:a", "libvorbis"}, 1, 2, 44100, {"-metadata", "title=B"});
    {
        // The block closes the output file before it is read. Without it the last bytes could
        // still sit in the stream's buffer when readAll opens the file.
        std::ofstream chained(local.file("ab.ogg"), std::ios::binary);
        for (const char* name : {"a.ogg", "b.ogg"}) {
            std::ifstream part(local.file(name), std::ios::binary);
            chained << part.rdbuf();
        }
    }
    const auto packets = readAll(local.file("ab.ogg"));
    ASSERT_GT(packets.size(), 10u);
    EXPECT_EQ(packets.front().metadata.at("title"), "A");
    int updates = 0;
    // Starts at 1 because packet 0 carries the title of the first link. Of all the others exactly
    // one may have metadata, the one that brings title B.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        if (!packets[i].metadata.empty()) {
            ++updates;
            EXPECT_EQ(packets[i].metadata.at("title"), "B") << i;
        }
    }
    EXPECT_EQ(updates, 1);
}

// Each bad URL must give its result code and exactly one error line, and leave the input closed,
// without a description and ready for another open.
TEST_F(StreamInputTest, OpenRefusesBadInputWithResultCodes) {
    const std::string textFile = directory().file("notes.txt");
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the file is opened as audio.
    std::ofstream(textFile) << "just some text, not audio\n";
    struct Case {
        std::string url;
        std::map<std::string, std::string> options;
        ReturnCode code;
        const char* log;
    };
    // Port 99999 is above 65535, so the first entry fails while the URL is decoded and gives
    // E_BADVAL. The others get as far as the open itself and give E_IO. The log column is a part
    // of the line; the text behind it is mostly left open.
    const Case cases[] = {
        {"http://127.0.0.1:99999/s.mp3", {}, ReturnCode::E_BADVAL, "exception decoding url. msg='"},
        {"gopher://127.0.0.1/s.mp3", {}, ReturnCode::E_IO, "open failed. error='"},
        {"ftp://127.0.0.1:1/s.mp3", {}, ReturnCode::E_IO, "open failed. error='"},
        {wwwDir() + "/missing.mp3", {}, ReturnCode::E_IO, "open failed. error='"},
        {wwwDir(), {}, ReturnCode::E_IO, "open failed. error='Is a directory'"},
        {textFile, {}, ReturnCode::E_IO, "open failed. error='"},
        {http("missing.mp3"), {}, ReturnCode::E_IO, "open failed. error='"},
        // The caller's whitelist replaces the library's.
        {media("s.mp3"), {{"protocol_whitelist", "http"}}, ReturnCode::E_IO, "open failed. error='"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new capture for each case, so that the count below starts at zero.
        LogCapture logs;
        StreamInput input;
        EXPECT_EQ(input.open(c.url, "", c.options, CodecId::UNKNOWN), c.code);
        EXPECT_FALSE(input.isOpen());
        EXPECT_EQ(logs.count(c.log, Poco::Message::PRIO_ERROR), 1) << logs.dump();
        EXPECT_FALSE(input.getSourceInfo());
        // A failed open leaves it reusable.
        EXPECT_TRUE(input.open(media("s.mp3"), "", {}, CodecId::UNKNOWN).ok);
    }
}

// FFmpeg writes the URL into its request as it is: a control character is
// refused before anything is sent; encoded text goes out as written, a blank
// in the query as %20.
TEST_F(StreamInputTest, UrlsWithControlCharactersAreRefused) {
    // Makes the file that nginx is to serve, since http() on the next line only builds the URL.
    media("s.mp3");
    const std::string good = http("s.mp3");
    const std::string accessLog = directory().file("nginx-access.log");
    const std::size_t before = test::readTextFile(accessLog).size();
    const std::string refused[] = {
        good + "?a=1\r\nX-Injected: t4\r\nX-Pad: x",
        good + "?a=1 HTTP/1.0\r\nX-Injected: t4",
        good + "?a\tb",
        "http://127.0.0.1\r\nX-Injected:" + good.substr(good.rfind(':') + 1),
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        LogCapture logs;
        StreamInput input;
        EXPECT_EQ(input.open(url, "", {}, CodecId::UNKNOWN), ReturnCode::E_BADVAL);
        EXPECT_EQ(logs.count("url refused: control character in '", Poco::Message::PRIO_ERROR), 1) << logs.dump();
    }
    EXPECT_EQ(test::readTextFile(accessLog).size(), before) << "nothing sent";
    for (const std::string& url : {good + "?a=%0D%0AX-Injected:%20t4", good + "?a=1 2"}) {
        SCOPED_TRACE(url);
        StreamInput input;
        EXPECT_TRUE(input.open(url, "", {}, CodecId::UNKNOWN).ok);
    }
    // nginx logs a request once its answer has gone out, after the input closed.
    std::string access;
    // Reads the log again until the line shows up or five seconds have passed. Text from before
    // this test's requests is cut off, and the last text read stays in access for the failure
    // message.
    const auto logged = [&](const std::string& line) {
        return test::eventually(
            [&] {
                access = test::readTextFile(accessLog).substr(before);
                return access.find(line) != std::string::npos;
            },
            std::chrono::seconds(5));
    };
    EXPECT_TRUE(logged("\"GET /s.mp3?a=%0D%0AX-Injected:%20t4 HTTP/1.1\"")) << access;
    EXPECT_TRUE(logged("\"GET /s.mp3?a=1%202 HTTP/1.1\"")) << access;
}

TEST_F(StreamInputTest, ReadAndOpenInTheWrongState) {
    LogCapture logs;
    StreamInput input;
    auto capture = std::make_shared<PacketCaptureSink>();
    // Nothing was opened yet: the read has to report that and must not touch the sink's side of
    // the work.
    EXPECT_EQ(input.readPacket(capture), ReturnCode::E_BADSTATE);
    EXPECT_EQ(logs.count("stream is not open.", Poco::Message::PRIO_ERROR), 1);

    ASSERT_TRUE(input.open(media("s.mp3"), "", {}, CodecId::UNKNOWN).ok);
    EXPECT_EQ(input.open(media("s.mp3"), "", {}, CodecId::UNKNOWN), ReturnCode::E_BADSTATE);
    // openSdp checks the state as open does, before the SDP text matters. Together with the
    // refused open above that makes the two log lines expected below.
    EXPECT_EQ(input.openSdp("v=0\r\n"), ReturnCode::E_BADSTATE);
    EXPECT_EQ(logs.count("stream is already open.", Poco::Message::PRIO_ERROR), 2);

    ReturnCode rc = ReturnCode::OK;
    while ((rc = input.readPacket(capture)).ok) {
    }
    EXPECT_EQ(rc, ReturnCode::E_EOF);
    // The end of the input is a lasting state: another read gives E_EOF again and not E_BADSTATE,
    // because the input still counts as open until close() is called.
    EXPECT_EQ(input.readPacket(capture), ReturnCode::E_EOF);
    EXPECT_TRUE(input.isOpen()) << "end of input does not close";
    input.close();
    EXPECT_FALSE(input.isOpen());
    EXPECT_TRUE(input.getSourceInfo()) << "the description survives close";
    // A second close on a closed input has to be harmless.
    input.close();
}

// A packet that the sink refuses is gone, but the input stays usable. Each case checks the code
// that readPacket makes of the sink's answer and the error line that goes with it.
TEST_F(StreamInputTest, RefusingSinksLoseThePacket) {
    struct Case {
        const char* name;
        ReturnCode sinkResult;
        bool stopSink;
        ReturnCode code;
        const char* log;
    };
    // A stopped sink answers with End Of File. readPacket turns that into E_BADSTATE, because its
    // callers take E_EOF for the end of the input and would believe that they had read everything.
    // E_WOULDBLOCK is passed on unchanged, while a bad value becomes E_BADSTATE too.
    const Case cases[] = {
        {"stopped", ReturnCode::OK, true, ReturnCode::E_BADSTATE,
         "unhandled error code: 'End Of File'. packet will be lost."},
        {"would block", ReturnCode::E_WOULDBLOCK, false, ReturnCode::E_WOULDBLOCK,
         "IMPLEMENT ME: writing to sink would block. saving packet for later."},
        {"bad value", ReturnCode::E_BADVAL, false, ReturnCode::E_BADSTATE,
         "unhandled error code: 'Bad Value'. packet will be lost."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        StreamInput input;
        ASSERT_TRUE(input.open(media("s.mp3"), "", {}, CodecId::UNKNOWN).ok);
        auto capture = std::make_shared<PacketCaptureSink>();
        capture->setResult(c.sinkResult);
        // Here the refusal comes from the drain alone; the result set above is OK in this case.
        if (c.stopSink) {
            capture->drain(false);
        }
        EXPECT_EQ(input.readPacket(capture), c.code);
        EXPECT_EQ(logs.count(c.log, Poco::Message::PRIO_ERROR), 1) << logs.dump();
        capture->setResult(ReturnCode::OK);
        // A new sink takes the second read, so its result depends on the input and not on what
        // happened to the first sink.
        auto fresh = std::make_shared<PacketCaptureSink>();
        EXPECT_TRUE(input.readPacket(fresh).ok) << "the next packet reads normally";
    }
}

TEST_F(StreamInputTest, CorruptedFilesEndWithAResultCode) {
    test::TestDirectory local;
    std::ifstream in(media("s.mp3"), std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as the declaration of a
    // function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string overwritten = bytes;
    // Ten seconds at 128 kbit/s are about 160000 bytes, so this overwrites roughly bytes 53000 to
    // 73000 and leaves good data on both sides. The pattern is computed from the position and is
    // therefore the same in each run.
    for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 20000; ++i) {
        overwritten[i] = static_cast<char>((i * 7919) & 0xff);
    }
    std::ofstream(local.file("overwritten.mp3"), std::ios::binary) << overwritten;
    std::ofstream(local.file("cut.mp3"), std::ios::binary) << bytes.substr(0, bytes.size() / 2 + 333);
    for (const char* name : {"overwritten.mp3", "cut.mp3"}) {
        SCOPED_TRACE(name);
        const Decoded decoded = decodeAll(local.file(name));
        ASSERT_EQ(decoded.openCode, ReturnCode::OK.code);
        // Which of the three codes comes depends on where the damage is noticed. The test wants an
        // orderly end, not one particular code.
        EXPECT_TRUE(decoded.lastCode == ReturnCode::E_EOF.code || decoded.lastCode == ReturnCode::E_IO.code ||
                    decoded.lastCode == ReturnCode::E_BADSTATE.code)
            << decoded.lastCode;
        // 44100 interleaved stereo samples are half a second, so playback must at least have got
        // going.
        EXPECT_GT(decoded.pcm.size(), 44100u);
    }
}

// One damaged block must not end playback: what FFmpeg itself decodes of a
// damaged file, we decode too.
TEST_F(StreamInputTest, DamagedDataIsSkippedAsFfmpegSkipsIt) {
    test::TestDirectory local;
    // A reproducible block of noise for dd to write over the files.
    std::string noise(4096, '\0');
    // The seed is fixed and the standard defines the numbers that mt19937 produces, so the noise
    // is the same on each run and platform.
    std::mt19937 random(29);
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    std::ofstream(local.file("noise.bin"), std::ios::binary) << noise;
    // dd counts seek in blocks of the output: 16 blocks of 4096 bytes put the noise at byte 65536,
    // well inside the audio.
    const std::vector<std::vector<std::string>> noiseBlock = {
        {"if=" + local.file("noise.bin"), "bs=4096", "seek=16", "count=1"}};
    // Short bursts of noise all through the file: the AAC decoder then fails
    // packets with other codes than invalid data too.
    std::vector<std::vector<std::string>> shreds;
    // The bursts start at 3000, 8279 and so on up to 30 * 5279 + 3000 = 161370. Each takes a
    // different part of the noise; the last one ends at 30 * 97 + 300 = 3210 and so stays within
    // its 4096 bytes.
    for (int k = 0; k < 31; ++k) {
        shreds.push_back({"if=" + local.file("noise.bin"), "bs=1", "seek=" + std::to_string(k * 5279 + 3000),
                          "skip=" + std::to_string(k * 97), "count=300"});
    }
    const struct {
        const char* name;
        std::vector<std::string> codec;
        std::vector<std::vector<std::string>> damage;
        int frameSamples; ///< per channel, of one codec frame
        // How many codec frames the output may be longer or shorter than the reference. For MP3
        // that is 2 frames of 1152 samples in 2 channels, or 4608 interleaved samples either way.
        int frameTolerance;
        unsigned referenceSeconds; ///< at least, of the 10 s, for the ffmpeg CLI
    } cases[] = {
        {"block.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, noiseBlock, 1152, 2, 9},
        {"block.aac", {"-c:a", "aac", "-b:a", "128k"}, noiseBlock, 1024, 2, 9},
        {"block.flac", {"-c:a", "flac"}, noiseBlock, 4608, 2, 9},
        {"header.flac", {"-c:a", "flac"}, {{"if=/dev/zero", "bs=42", "count=1"}}, 4608, 2, 9},
        // About 1 % of its 430 frames; the ADTS reader loses its way too.
        {"shredded.aac", {"-c:a", "aac", "-b:a", "128k"}, shreds, 1024, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = local.file(c.name);
        test::makeSine(path, c.codec, 10);
        // Taken by value because the options for the output file are appended to it. conv=notrunc
        // matters: without it dd would cut the file off behind the block it writes, and the test
        // would see a short file instead of a damaged one.
        for (std::vector<std::string> dd : c.damage) {
            dd.insert(dd.end(), {"of=" + path, "conv=notrunc", "status=none"});
            test::runTool("dd", dd);
        }

        const Decoded decoded = decodeAll(path);
        ASSERT_EQ(decoded.openCode, ReturnCode::OK.code);
        EXPECT_EQ(decoded.lastCode, ReturnCode::E_EOF.code);
        const std::size_t reference = test::referenceDecode(path).size();
        // Makes sure that the reference is worth comparing with: 9 s are 793800 of the 882000
        // samples. If ffmpeg gave up early too, two short outputs could agree and the test would
        // show nothing.
        EXPECT_GT(reference, 2u * 44100 * c.referenceSeconds);
        // Where the damage ends is a judgement: a few codec frames either way.
        EXPECT_NEAR(static_cast<double>(decoded.pcm.size()), static_cast<double>(reference),
                    2.0 * c.frameTolerance * c.frameSamples);
    }
}

// A stall longer than the input's timeout: the read that runs past its
// deadline is a timeout, never a short packet, and the input stays failed.
TEST_F(StreamInputTest, StallPastTheTimeoutIsATimeoutNotAShortPacket) {
    test::TestDirectory local;
    auto server = test::startPausingHttpServer(local, media("s.mp3"), 100001, 3);
    StreamInput input;
    // Must be shorter than the pause of the server, or the read would simply wait until the data
    // goes on.
    input.setTimeout(1000);
    ASSERT_TRUE(
        input.open("http://127.0.0.1:" + std::to_string(server->port()) + "/s.mp3", "", {}, CodecId::UNKNOWN).ok);
    auto capture = std::make_shared<PacketCaptureSink>();
    ReturnCode rc = ReturnCode::OK;
    while ((rc = input.readPacket(capture)).ok) {
    }
    EXPECT_EQ(rc.code, ReturnCode::E_TIMEOUT.code) << rc.text;
    const auto packets = capture->packets();
    ASSERT_GT(packets.size(), 100u);
    // 128 kbit/s at 44.1 kHz: every whole packet has 417 or 418 bytes.
    for (const auto& packet : packets) {
        // 144 * 128000 / 44100 is 417.96, so a frame has 417 bytes, or 418 with its padding byte.
        // Anything smaller would be a packet cut off by the stall and passed on as if it were
        // whole.
        EXPECT_GE(packet.packet.size, 417);
    }
    // Unlike the end of input, a timeout is not reported again: the next read finds the input in a
    // failed state.
    EXPECT_EQ(input.readPacket(capture).code, ReturnCode::E_BADSTATE.code);
}

// A format name given to open() replaces the detection. The number of described streams shows the
// difference, since a stream without enough known about it is left out of the source info.
TEST_F(StreamInputTest, GivenFormatSkipsTheProbe) {
    test::TestDirectory local;
    test::makeSine(local.file("s.wav"), {"-c:a", "pcm_s16le"}, 1);
    struct Case {
        std::string path;
        const char* format;
        std::size_t described;
    };
    // Without the probe only what the demuxer's header gives is known: all
    // of it for WAV, no channel count for MP3.
    const Case cases[] = {{local.file("s.wav"), "wav", 1}, {media("s.mp3"), "mp3", 0}, {media("s.mp3"), "", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.format);
        StreamInput input;
        ASSERT_TRUE(input.open(c.path, c.format, {}, CodecId::UNKNOWN).ok);
        EXPECT_EQ(input.getSourceInfo()->streams.size(), c.described);
        auto capture = std::make_shared<PacketCaptureSink>();
        // Packets must flow even where no stream is described, as with the MP3 whose format was
        // given.
        EXPECT_TRUE(input.readPacket(capture).ok);
    }
    // Forcing a decoder rewrites the audio streams' codec.
    StreamInput forced;
    ASSERT_TRUE(forced.open(media("s.mp3"), "", {}, CodecId::MP3).ok);
    EXPECT_EQ(forced.getSourceInfo()->streams[0]->getCodecId(), CodecId::MP3);
}

// At notice level repeated complaints are gathered into one line; at debug level each bad packet
// gets its own.
TEST_F(StreamInputTest, UnexpectedTimeStampsAreLoggedSparingly) {
    test::TestDirectory local;
    // Time stamps doubled, durations kept: every packet after the first is off.
    test::makeSine(local.file("s.mp3"), {"-c:a", "libmp3lame"}, 8);
    test::ffmpeg(
        {"-i", local.file("s.mp3"), "-c", "copy", "-bsf:a", "setts=ts=TS*2", "-f", "nut", local.file("bad.nut")});
    struct Case {
        const char* name;
        int level;
    };
    const Case cases[] = {{"notice", Poco::Message::PRIO_NOTICE}, {"debug", Poco::Message::PRIO_DEBUG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        StreamInput input;
        // The level is set on the input's own logger and before the open, so that it holds from
        // the first packet.
        input.getLogger().setLevel(c.level);
        ASSERT_TRUE(input.open(local.file("bad.nut"), "", {}, CodecId::UNKNOWN).ok);
        auto capture = std::make_shared<PacketCaptureSink>();
        while (input.readPacket(capture).ok) {
        }
        // The first packet has nothing before it to be compared with, so it does not count as bad.
        const int bad = static_cast<int>(capture->count()) - 1;
        // With more than 202 bad packets the division below gives at least 2, so the gathering is
        // seen to repeat and not just to happen once.
        ASSERT_GT(bad, 202);
        // One line stands for 101 bad packets, the 100 held back and the one that is logged. Eight
        // seconds make about 306 frames, and 306 / 101 gives 3 lines.
        const int expected = c.level == Poco::Message::PRIO_DEBUG ? bad : bad / 101;
        EXPECT_EQ(logs.count("unexpected dts: ", Poco::Message::PRIO_NOTICE), expected);
        if (c.level == Poco::Message::PRIO_NOTICE) {
            EXPECT_TRUE(logs.contains("unexpected dts: pkt=101 expected=")) << logs.dump();
            EXPECT_TRUE(logs.contains("(repeated 100 times)"));
        }
    }
    // Good time stamps never log.
    LogCapture logs;
    readAll(local.file("s.mp3"));
    EXPECT_EQ(logs.count("unexpected dts"), 0);
}

TEST_F(StreamInputTest, ProxyIsUsedForHttpUnlessBypassed) {
    // Creates the served file before any URL for it is used; without it nginx would answer that it
    // is missing.
    media("s.mp3");
    test::TestDirectory proxyDir;
    const std::string proxyLog = test::tinyproxyLogPath(proxyDir.path());
    // tinyproxy drops to nobody before it opens its log.
    test::writeTextFile(proxyLog, "");
    chmod(proxyLog.c_str(), 0666);
    auto proxy = test::startTinyproxy(proxyDir);
    struct Case {
        const char* name;
        std::string url;
        std::string noProxy;
        bool proxied;
    };
    // The second row reads nginx->port(0) and relies on the http() call in the first row to have
    // started nginx, as list elements are evaluated in order.
    const Case cases[] = {
        {"http", http("s.mp3"), "", true},
        {"capital scheme", "HTTP://127.0.0.1:" + std::to_string(nginx->port(0)) + "/s.mp3", "", true},
        {"bypassed", http("s.mp3"), "127.0.0.1", false},
        {"file", media("s.mp3"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The proxy setting is global to the process, so it is set for each case and cleared again
        // below; otherwise it would apply to the inputs that follow as well.
        ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(), c.noProxy, "", "");
        const std::size_t before = test::readTextFile(proxyLog).size();
        StreamInput input;
        EXPECT_TRUE(input.open(c.url, "", {}, CodecId::UNKNOWN).ok);
        input.close();
        ProxyConfiguration::clearGlobalHttpProxy();
        // Looks just at what this case added to the log. The file name in it tells that the
        // request went through the proxy, and its absence that it did not.
        const std::string added = test::readTextFile(proxyLog).substr(before);
        EXPECT_EQ(added.find("s.mp3") != std::string::npos, c.proxied) << added;
    }
}

// An https input trusts what the network library trusts: the peer's
// certificate and its host name are checked against the client trust's CA
// file, also behind a redirect from http, and a refusal says why.
TEST_F(StreamInputTest, HttpsPeersAreVerifiedAgainstTheClientTrust) {
    initializeAudioLib();
    media("s.mp3");
    // Must come before certs is used: https() starts nginx on first use, and the certificates are
    // created on the way.
    const std::string byAddress = https("127.0.0.1", "s.mp3");
    const std::string trusted = certs->caCertificate;
    const test::TestDirectory otherDir;
    // A second CA that did not sign the certificate of nginx. Just the path is kept from the
    // temporary object, and otherDir lives until the end of the test.
    const std::string other = test::TestCertificates(otherDir.path()).caCertificate;
    const std::string refused = "Input/output error: Peer certificate failed verification";
    // Besides a wrong CA, a CA file that does not exist must also lead to a refusal and not to a
    // connection without a check. The redirect row starts with plain http and has to be checked
    // once it arrives at https.
    const struct {
        const char* name;
        std::string url;
        std::string caFile;
        std::string failure; // "" for an open that succeeds
    } cases[] = {
        {"trusted, by address", byAddress, trusted, ""},
        {"trusted, by name", https("localhost", "s.mp3"), trusted, ""},
        {"another CA", byAddress, other, refused},
        {"no CA file", byAddress, otherDir.file("missing.pem"), refused},
        {"redirected from http", http("to-https"), other, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installClientTrust(c.caFile);
        LogCapture logs;
        StreamInput input;
        const ReturnCode result = input.open(c.url, "", {}, CodecId::UNKNOWN);
        // The failure text is empty after an open that succeeds, so one comparison serves both
        // kinds of rows.
        EXPECT_EQ(input.getFailure(), c.failure);
        if (c.failure.empty()) {
            EXPECT_TRUE(result.ok) << logs.dump();
        } else {
            EXPECT_EQ(result, ReturnCode::E_IO);
            EXPECT_EQ(logs.count("open failed. error='" + c.failure + "'", Poco::Message::PRIO_ERROR), 1)
                << logs.dump();
        }
    }
    // The trust is global and the last case left the other CA in place. http() installs the right
    // one only when it starts nginx, so it has to be put back here.
    installClientTrust(trusted);
}

// https through a proxy that wants Basic credentials goes through its tunnel;
// a refusal by the proxy is told by its answer, without the credentials.
TEST_F(StreamInputTest, HttpsGoesThroughTheProxyTunnel) {
    initializeAudioLib();
    media("s.mp3");
    test::TestDirectory proxyDir;
    // This proxy asks for a user and a password, unlike the one in the plain http test.
    auto proxy = test::startTinyproxy(proxyDir, "tuner", "Pr0xyS3cretWord");
    const std::string url = https("localhost", "s.mp3");
    const struct {
        const char* name;
        std::string password;
        std::string failure; // "" for an open that succeeds
    } cases[] = {
        {"right credentials", "Pr0xyS3cretWord", ""},
        // tinyproxy answers wrong credentials with 401.
        {"wrong password", "Wr0ngS3cretWord", "Server returned 401 Unauthorized (authorization failed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyConfiguration::setGlobalHttpProxy("127.0.0.1", proxy->port(), "", "tuner", c.password);
        const std::size_t before = test::readTextFile(test::tinyproxyLogPath(proxyDir.path())).size();
        LogCapture logs;
        StreamInput input;
        const ReturnCode result = input.open(url, "", {}, CodecId::UNKNOWN);
        // Cleared straight after the open, before any check, so that the setting does not outlive
        // this case.
        ProxyConfiguration::clearGlobalHttpProxy();
        EXPECT_EQ(result.ok, c.failure.empty()) << logs.dump();
        EXPECT_EQ(input.getFailure(), c.failure);
        const std::string tunnels = test::readTextFile(test::tinyproxyLogPath(proxyDir.path())).substr(before);
        // The CONNECT line is expected in both cases: with the wrong password the request still
        // reaches the proxy, which then refuses it.
        EXPECT_NE(tunnels.find("CONNECT localhost:" + std::to_string(nginx->port(1))), std::string::npos) << tunnels;
        // The log may tell why the open failed but must not show the password, whether it was
        // accepted or not.
        EXPECT_EQ(logs.dump().find(c.password), std::string::npos) << logs.dump();
    }
}

// Stations name themselves in UTF-8 or Latin-1: such a head plays, and its
// station name reaches the first packet's metadata as it was sent.
TEST_F(StreamInputTest, StationHeadsWithBytesPastAsciiPlay) {
    std::ifstream file(media("s.mp3"), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // In Latin-1 the letters are the single bytes E9 and E8, which do not form valid UTF-8 here,
    // and FF cannot occur in UTF-8 at all. An input that insisted on UTF-8 would fail on the last
    // row.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"ASCII", "Cafe Creme"},
        {"UTF-8", "Caf\xC3\xA9 Cr\xC3\xA8me"},
        {"Latin-1", "Caf\xE9 Cr\xE8me \xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is sent twice, as the reason phrase of the status line and as the station name,
        // so both places must take such bytes. Content-Length lets the reader know where the body
        // ends, which gives E_EOF below.
        test::CannedResponder station("HTTP/1.1 200 " + c.text + "\r\nicy-name: " + c.text +
                                      "\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
        int lastCode = 0;
        const auto packets = readAll("http://127.0.0.1:" + std::to_string(station.port()) + "/live", &lastCode);
        EXPECT_EQ(lastCode, ReturnCode::E_EOF.code);
        ASSERT_GT(packets.size(), 100u);
        // Asks with count() first, since at() would throw on a missing entry; the placeholder
        // makes the failure message readable.
        EXPECT_EQ(packets.front().metadata.count("icy-name") ? packets.front().metadata.at("icy-name") : "<absent>",
                  c.text);
    }
}

// A station's name and titles are its own bytes, Latin-1 from older ones and
// up to 4 KiB long: their log lines quote them as UTF-8, on one line, cut.
TEST_F(StreamInputTest, StationNameAndTitleAreLoggedAsQuotedUtf8) {
    std::ifstream file(media("s.mp3"), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t metaint = 8000;
    // At least two full stretches of audio are needed, so that more audio follows the block with
    // the title.
    ASSERT_GT(body.size(), 2 * metaint);
    const std::string name = std::string(4000, '\xE9');
    // The longest a metadata block holds: 255 blocks of 16 bytes.
    const std::string title = "Caf\xE9\nCr\xE8me " + std::string(4080 - 26, '\xFC');
    std::string block = "StreamTitle='" + title + "';";
    ASSERT_EQ(block.size(), 4080u);
    std::string stream;
    for (std::size_t at = 0; at + metaint <= body.size(); at += metaint) {
        stream += body.substr(at, metaint);
        // A metadata block starts with its length in units of 16 bytes: 4080 / 16 is 255, the
        // largest value one byte can hold. The later blocks have length 0, which means that the
        // title has not changed. Audio that does not fill a whole stretch at the end is left out.
        stream += at == 0 ? std::string(1, static_cast<char>(block.size() / 16)) + block : std::string(1, '\0');
    }
    test::CannedResponder station("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: " + name +
                                  "\r\nicy-metaint: " + std::to_string(metaint) + "\r\n\r\n" + stream);
    LogCapture logs;
    const auto packets = readAll("http://127.0.0.1:" + std::to_string(station.port()) + "/live");
    ASSERT_GT(packets.size(), 100u);
    const struct {
        const char* key;
        std::size_t bytes;
    } cases[] = {{"icy-name=", name.size()}, {"StreamTitle=", title.size()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        int lines = 0;
        for (const std::string& text : logs.texts()) {
            if (text.rfind(c.key, 0) != 0) {
                continue;
            }
            ++lines;
            EXPECT_TRUE(isUtf8(text)) << text;
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
            // The cut line ends with an ellipsis and the size of the original in bytes, before any
            // conversion: 4000 for the name and 4065 for the title.
            const std::string cut = "\xE2\x80\xA6(" + std::to_string(c.bytes) + " bytes)";
            // The last place where the ending occurs must be the very end of the text.
            EXPECT_EQ(text.size() - cut.size(), text.rfind(cut)) << text;
        }
        EXPECT_EQ(lines, 1) << logs.dump();
    }
    // The E9 byte comes out as the UTF-8 pair C3 A9, and the line break in the title as a
    // backslash and an n, which keeps the entry on one line.
    EXPECT_TRUE(logs.contains("StreamTitle=Caf\xC3\xA9\\nCr\xC3\xA8me \xC3\xBC\xC3\xBC")) << logs.dump();
}

// Changes the title of a live stream while it is being read. The new title must come with one
// packet and soon after the change, not with each packet from then on.
TEST_F(StreamInputTest, IcecastTitleArrivesWithExactlyOnePacket) {
    test::TestDirectory iceDir;
    test::IcecastServer icecast(iceDir);
    icecast.startSource("/live.mp3", 440, 44100, "Test Stream");
    StreamInput input;
    input.setTimeout(5000);
    ASSERT_TRUE(input.open(icecast.url("/live.mp3"), "", {}, CodecId::UNKNOWN).ok);
    auto capture = std::make_shared<PacketCaptureSink>();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Has no useful value until the title is set. It is read only when the new title turns up,
    // which cannot happen earlier.
    Clock::time_point updated;
    bool titleSet = false;
    std::vector<double> titleSeenAfter;
    // The capture keeps all packets and the list grows with each read. This index makes sure that
    // each packet is looked at once; otherwise one title would be counted again and again.
    std::size_t seen = 0;
    while (Clock::now() - start < std::chrono::seconds(10)) {
        ASSERT_TRUE(input.readPacket(capture).ok);
        const auto packets = capture->packets();
        for (; seen < packets.size(); ++seen) {
            const auto& map = packets[seen].metadata;
            const auto title = map.find("StreamTitle");
            if (title != map.end() && title->second == "Some Artist - Some Title") {
                titleSeenAfter.push_back(std::chrono::duration<double>(Clock::now() - updated).count());
            }
        }
        // Waits two seconds so that the change comes in the middle of playback and cannot be
        // mistaken for the metadata of the first packet.
        if (!titleSet && Clock::now() - start > std::chrono::seconds(2)) {
            // The title is passed percent-encoded because it goes into a URL; the comparison above
            // uses the plain text that arrives in the stream.
            icecast.setTitle("/live.mp3", "Some%20Artist%20-%20Some%20Title");
            updated = Clock::now();
            titleSet = true;
        }
    }
    const auto packets = capture->packets();
    ASSERT_GT(packets.size(), 100u);
    EXPECT_FALSE(packets.front().metadata.empty()) << "the container entries come with the first packet";
    // Has to be an ASSERT, since the next line reads the first element.
    ASSERT_EQ(titleSeenAfter.size(), 1u);
    EXPECT_LT(titleSeenAfter[0], 3.0);
}

} // namespace
