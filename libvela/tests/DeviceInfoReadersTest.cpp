// ctest-labels: portable
#include "Files.h"
#include "Tavo9.h"

#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using vela::test::TestDirectory;

/// A temporary device root with the folders of the two information files.
class DeviceRoot {
public:
    // The device root is a static setting shared by the whole process, so two of these objects
    // must not overlap.
    DeviceRoot() {
        dir.makeDirectory("korvel/info");
        dir.makeDirectory("mnt/shadow");
        vela::Tavo9::setDeviceRoot(dir.path());
    }
    // Runs before the member dir is destroyed, so the setting does not go on naming the temporary
    // folder.
    ~DeviceRoot() { vela::Tavo9::setDeviceRoot("/"); }

    // Binary mode keeps "\r\n" as given. The temporary stream closes at the end of the statement,
    // so the content is in the file before a reader looks for it.
    void write(const std::string& relative, const std::string& content) {
        std::ofstream(dir.file(relative), std::ios::binary) << content;
    }

    // Public, as one test sets the root again from its path.
    TestDirectory dir;
};

struct FileCase {
    const char* content; // null: no file
    const char* expected;
};

/// What `reader` gives with `content` (null: no file) at `relative` below a fresh device root.
std::string readUnderRoot(const char* relative, const char* content, std::string (*reader)()) {
    // Lives until the reader has returned, so the file is still there while it is read.
    DeviceRoot root;
    if (content) {
        root.write(relative, content);
    }
    return reader();
}

// The byte 0xa0, a no-break space in Latin-1, must stay at both ends. Its literal is split because
// a hex escape would otherwise take in the "1" that follows.
TEST(DeviceInfoReadersTest, FirmwareVersionIsTrimmedOfAsciiWhiteSpaceOnly) {
    const std::vector<FileCase> cases = {
        {" 2.4.1\r\n", "2.4.1"},
        {"2.4.1\n", "2.4.1"},
        {" \t\r\n\v\f", ""},
        {nullptr, ""},
        {"v 2 \xc3\xbc\t", "v 2 \xc3\xbc"},
        {"\xa0"
         "1.0\xa0",
         "\xa0"
         "1.0\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readUnderRoot("korvel/info/VERSION", c.content, vela::Tavo9::readFwVersion), c.expected)
            << (c.content ? c.content : "(missing)");
    }
}

// A number or boolean comes back as its JSON text. A null or absent member, a top-level array,
// text that is not JSON, an empty file and a missing one give an empty string, not an exception.
TEST(DeviceInfoReadersTest, RegistrationIdIsTheMemberAsTextOrEmpty) {
    const std::vector<FileCase> cases = {
        {R"({"registrationId": "abc", "other": 2})", "abc"},
        {R"({"registrationId": 42})", "42"},
        {R"({"registrationId": true})", "true"},
        {R"({"other": 1})", ""},
        {R"({"registrationId": null})", ""},
        {R"(["registrationId", "abc"])", ""},
        {"registrationId=abc", ""},
        {"", ""},
        {"\x01\xff{\x80", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readUnderRoot("mnt/shadow/config.json", c.content, vela::Tavo9::readRegId), c.expected)
            << (c.content ? c.content : "(missing)");
    }
}

TEST(DeviceInfoReadersTest, RootWithTrailingSlashReadsTheSameFiles) {
    DeviceRoot root;
    root.write("korvel/info/VERSION", "3.0");
    // Replaces the root set by the constructor; the destructor still puts "/" back.
    vela::Tavo9::setDeviceRoot(root.dir.path() + "/");
    EXPECT_EQ(vela::Tavo9::readFwVersion(), "3.0");
}

TEST(DeviceInfoReadersTest, DefaultRootOnThisMachineGivesEmptyResults) {
    // Fails if an earlier test left its own root behind. The empty results below also need a
    // machine without these two files under "/".
    ASSERT_EQ(vela::Tavo9::getDeviceRoot(), "/");
    EXPECT_EQ(vela::Tavo9::readFwVersion(), "");
    EXPECT_EQ(vela::Tavo9::readRegId(), "");
}

TEST(DeviceInfoReadersTest, ReadWholeFileKeepsEveryByte) {
    TestDirectory dir;
    // The explicit length is needed, as the string would otherwise end at the zero byte after "a".
    const std::string bytes("a\0b\r\n\xff", 6);
    std::ofstream(dir.file("blob"), std::ios::binary) << bytes;
    EXPECT_EQ(vela::Files::readWholeFile(dir.file("blob")), bytes);
    EXPECT_EQ(vela::Files::readWholeFile(dir.file("missing")), "");
    // A folder is answered like a missing file, with an empty string.
    EXPECT_EQ(vela::Files::readWholeFile(dir.path()), "");
}

} // namespace
