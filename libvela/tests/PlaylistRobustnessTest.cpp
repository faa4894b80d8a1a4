// ctest-labels: portable
// ctest-timeout: 300
#include "M3uPlaylistParser.h"
#include "PeerProcess.h"
#include "PlsPlaylistParser.h"
#include "RemotePlaylistReader.h"
#include "ResidentMemory.h"
#include "TestDirectory.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Formats and counts every message without keeping it, so the log itself
// does not grow with hostile input.
class CountingChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        ++messages;
        bytes += message.getText().size();
        if (message.getText() == "playlist truncated at 100000 entries") {
            ++truncations;
        }
    }
    std::atomic<long> messages{0};
    std::atomic<long> bytes{0};
    std::atomic<long> truncations{0};
};

std::string repeatLines(const std::string& line, int count) {
    std::string text;
    text.reserve((line.size() + 1) * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(engine() & 0xff);
    }
    return bytes;
}

struct Input {
    const char* name;
    std::string bytes;
};

// Malformed, huge and binary inputs; findings of the fuzz targets join here.
std::vector<Input> hostileInputs() {
    const std::string url = "http://h/";
    return {
        {"binary with NUL", std::string("\0\x01\x02\xff\xfe\n\0\0http://a/\0x\n", 17)},
        {"invalid utf-8", "\xc3\x28\n\xe2\x82\n\xf0\x28\x8c\xbc.mp3\nFile1=\xff\xfe\n"},
        {"CR only", "#EXTM3U\rhttp://a/1\rhttp://a/2\rFile1=x\rVersion=2\r"},
        {"10 MB without line feed", std::string(10 * 1024 * 1024, 'a')},
        {"bad escapes", "http://h/%zz\n%zz\n%\nb%4\nFile1=%zz\nFile2=http://h/%\nhttp://h/?q=%zz\n"},
        {"unclosed IPv6 host", "http://[::1\nFile1=http://[::1\nhttp://[::1]:80/x\n//[::1\n"},
        {"absurd ports", "http://h:99999999999999999999/x\nhttp://h:-1/x\nhttp://h:65536/\nFile1=rtp://h:0x10/\n"
                         "//h:999999999/x\n"},
        {"huge File numbers", "File99999999999999999999=http://a/1\nFile2147483648=x\nFile2147483647=y\n"
                              "File-1=z\nNumberOfEntries=99999999999999999999\nVersion=-1\n"},
        {"scheme tricks", "file:\nhttp:\nhttp://\n:\n::\n//\n///\n////x\n?x\n#x\n.\n..\n../../../../etc/passwd\n"
                          "a:\nFile1=\nFile2=//\nFile3=file:x\n"},
        {"8191-byte line", url + std::string(8191 - url.size(), 'x') + "\n"},
        {"8192-byte line", url + std::string(8192 - url.size(), 'x') + "\n"},
        {"8193-byte line", url + std::string(8193 - url.size(), 'x') + "\nhttp://a/after\n"},
        {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\n\xEF\xBB\xBF"
                             "File1=x\n\xEF\xBB\n\xEF"},
        {"byte-order mark and 8193-byte line",
         "\xEF\xBB\xBF" + url + std::string(8193 - url.size(), 'x') + "\nhttp://a/after\n"},
        {"blanks around everything", "\t \t#\n \t\n  http://\n\t//\n  :\n File1 = \nFile2\t=\t\t\nNumberOfEntries =\n"
                                     " Version = 99999999999\n =\n  /\n\t/..\n" +
                                         std::string(8000, ' ') + "x\n" + std::string(9000, '\t') + "http://h/\n"},
        {"root-relative tricks", "/\n/..\n/../../etc/passwd\n/%zz\n/%\n/?x\n/#y\n/:\n/[::1\nFile1=/\nFile2=/%zz\n"
                                 "File3=/\\\\host\\x\n"},
        {"100000 short lines", repeatLines("File1=a", 50000) + repeatLines("b", 50000)},
        {"1 MB of seeded random bytes", randomBytes(1024 * 1024, 20261212u)},
        {"random bytes with line feeds",
         [] {
             std::string text = randomBytes(256 * 1024, 7u);
             for (std::size_t i = 0; i < text.size(); i += 37)
                 text[i] = '\n';
             return text;
         }()},
    };
}

using Reader = std::function<std::unique_ptr<vela::Playlist>(const std::string& bytes, const std::string& file)>;

TEST(PlaylistRobustnessTest, HostileInputsGivePlaylistsWithoutExceptionsInBoundedMemory) {
    const auto inputs = hostileInputs();

    Poco::AutoPtr<CountingChannel> channel(new CountingChannel);
    Poco::Logger::root(); // the root must exist for new loggers to inherit the channel
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    Poco::Logger& probeLogger = Poco::Logger::get("robustness");

    vela::test::TestDirectory dir;
    const Poco::URI base("http://host/dir/list");
    const struct {
        const char* name;
        Reader read;
    } readers[] = {
        {"m3u stream",
         [](const std::string& b, const std::string&) {
             std::istringstream in(b);
             return vela::M3uPlaylistParser().parse(in);
         }},
        {"m3u file", [](const std::string&, const std::string& f) { return vela::M3uPlaylistParser().parse(f); }},
        {"m3u remote",
         [&](const std::string& b, const std::string&) {
             std::istringstream in(b);
             return vela::M3uPlaylistParser().parseRemote(in, base);
         }},
        {"pls stream",
         [](const std::string& b, const std::string&) {
             std::istringstream in(b);
             return vela::PlsPlaylistParser().parse(in);
         }},
        {"pls file", [](const std::string&, const std::string& f) { return vela::PlsPlaylistParser().parse(f); }},
        {"pls remote",
         [&](const std::string& b, const std::string&) {
             std::istringstream in(b);
             return vela::PlsPlaylistParser().parseRemote(in, base);
         }},
        {"probe body m3u",
         [&](const std::string& b, const std::string&) {
             std::istringstream in(b);
             vela::M3uPlaylistParser parser;
             return vela::RemotePlaylistReader::read(in, parser, base, probeLogger);
         }},
        {"probe body pls",
         [&](const std::string& b, const std::string&) {
             std::istringstream in(b);
             vela::PlsPlaylistParser parser;
             return vela::RemotePlaylistReader::read(in, parser, base, probeLogger);
         }},
    };

    for (const auto& input : inputs) {
        const std::string file = dir.file("input.txt");
        vela::test::writeTextFile(file, input.bytes);
        const long lines = static_cast<long>(std::count(input.bytes.begin(), input.bytes.end(), '\n')) + 1;
        for (const auto& reader : readers) {
            SCOPED_TRACE(std::string(input.name) + " / " + reader.name);
            const long peakBefore = vela::test::peakResidentKiB();
            std::unique_ptr<vela::Playlist> playlist;
            EXPECT_NO_THROW(playlist = reader.read(input.bytes, file));
            ASSERT_NE(playlist, nullptr);
            EXPECT_LE(playlist->size(), lines);
            // The inputs are already in memory: reading them may not add much.
            if (vela::test::kResidentBoundsHold) {
                EXPECT_LT(vela::test::peakResidentKiB() - peakBefore, 32 * 1024);
            }
        }
    }
    EXPECT_GT(channel->messages.load(), 0);
    Poco::Logger::setChannel("", nullptr);
}

// A local file of any length gives at most MAX_PLAYLIST_ENTRIES entries: the
// first ones, with one warning.
TEST(PlaylistRobustnessTest, HugeLocalPlaylistsAreTruncated) {
    vela::test::TestDirectory dir;
    const int written = vela::MAX_PLAYLIST_ENTRIES + 5;
    std::string m3u;
    std::string pls = "[playlist]\n";
    for (int i = 1; i <= written; ++i) {
        m3u += "http://h/" + std::to_string(i) + "\n";
        pls += "File" + std::to_string(i) + "=http://h/" + std::to_string(i) + "\n";
    }
    pls += "NumberOfEntries=" + std::to_string(written) + "\nVersion=2\n";
    vela::test::writeTextFile(dir.file("huge.m3u"), m3u);
    vela::test::writeTextFile(dir.file("huge.pls"), pls);

    Poco::AutoPtr<CountingChannel> channel(new CountingChannel);
    Poco::Logger::root();
    Poco::Logger::setChannel("", channel);
    const struct {
        const char* name;
        std::function<std::unique_ptr<vela::Playlist>()> read;
    } readers[] = {
        {"m3u", [&] { return vela::M3uPlaylistParser().parse(dir.file("huge.m3u")); }},
        {"pls", [&] { return vela::PlsPlaylistParser().parse(dir.file("huge.pls")); }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        const long before = channel->truncations.load();
        const auto playlist = reader.read();
        ASSERT_EQ(vela::MAX_PLAYLIST_ENTRIES, playlist->size());
        EXPECT_EQ("http://h/1", playlist->getEntry(0).toString());
        EXPECT_EQ("http://h/" + std::to_string(vela::MAX_PLAYLIST_ENTRIES),
                  playlist->getEntry(vela::MAX_PLAYLIST_ENTRIES - 1).toString());
        EXPECT_EQ(1, channel->truncations.load() - before);
    }
    Poco::Logger::setChannel("", nullptr);
}

} // namespace
