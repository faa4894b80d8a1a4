// ctest-labels: portable
// Texts cut short for an error answer or the log: a password across the cut
// leaves none of its characters behind.
#include "common/FailureList.h"
#include "common/FtpControl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

const std::string kPassword = "QXZVKJWQXZVK";

struct Road {
    const char* name;
    std::size_t cut; // where the road cuts the text
    std::function<std::string(const std::string&)> shown;
};

TEST(MaskedCutsTest, APasswordAcrossTheCutIsMaskedWhole) {
    const Road roads[] = {
        {"an FTP reply's first line", 200,
         [](const std::string& line) {
             FtpReply reply;
             reply.code = 530;
             reply.text = line + "\nsecond line";
             return reply.firstLine();
         }},
        {"a failure fit to its room", 1000, [](const std::string& text) { return FailureList::fit(text, 1000); }},
        {"a refresh's first failure, too long for the list", FailureList::MAX_BYTES - 40,
         [](const std::string& text) {
             FailureList failures;
             failures.add(text + std::string(FailureList::MAX_BYTES, 'z') + "\n");
             return failures.text();
         }},
    };
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } forms[] = {
        {"URL", "ftp://user:", "@host/list.m3u"},
        {"JSON member", R"({"user":"u","password":")", R"("})"},
    };
    for (const Road& road : roads) {
        for (const auto& form : forms) {
            for (std::size_t offset = road.cut - 12; offset <= road.cut + 2; ++offset) {
                SCOPED_TRACE(std::string(road.name) + ", " + form.name + " at " + std::to_string(offset));
                const std::string text = "530 " + std::string(offset - 4 - form.before.size(), 'a') + form.before +
                                         kPassword + form.after + std::string(3000, 'b');
                const std::string shown = road.shown(text);
                EXPECT_EQ(shown.find_first_of(kPassword), std::string::npos) << shown.substr(offset - 20, 60);
                EXPECT_LT(shown.size(), text.size());
            }
        }
    }
}

} // namespace
