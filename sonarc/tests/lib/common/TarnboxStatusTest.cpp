// ctest-labels: portable
// The status of a tarnbox folder, on every target: sizes and totals in 64 bits.
#include "common/Tarnbox.h"

#include "PeerProcess.h"
#include "TestDirectory.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Each file has 3221225472 bytes, more than a signed 32-bit number holds, and together they have
// 6442450944, more than an unsigned one holds: a 32-bit sum would wrap to 2147483648.
TEST(TarnboxStatusTest, TotalsPassFourGibibytes) {
    vela::test::TestDirectory scratch;
    Tarnbox tarnbox(scratch.makeDirectory("conf"), scratch.path() + "/tarnbox", nullptr);
    ASSERT_TRUE(tarnbox.setInstance(
        Poco::JSON::Parser()
            .parse(R"({"id":"t1","version":1,"parameters":{"url":"http://127.0.0.1:9/l.m3u","refreshInterval":1}})")
            .extract<Poco::JSON::Object::Ptr>()));
    for (const char* name : {"/big1.mp3", "/big2.mp3"}) {
        const std::string path = scratch.path() + "/tarnbox/t1" + name;
        vela::test::writeTextFile(path, "");
        // Extends the empty file without writing data, so where the file system supports sparse
        // files, the gibibytes take hardly any disk space.
        fs::resize_file(path, 3ull << 30);
    }
    Poco::JSON::Object::Ptr status;
    // No pass has run, so the sizes can come only from the files placed in the folder.
    ASSERT_EQ(tarnbox.getInstance("t1", nullptr, &status), vela::ReturnCode::OK);
    std::ostringstream text;
    status->stringify(text);
    EXPECT_NE(text.str().find("\"totalSize\":6442450944"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("{\"name\":\"big1\",\"size\":3221225472}"), std::string::npos) << text.str();
}

} // namespace
