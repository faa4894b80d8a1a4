// ctest-labels: threads
#include "player/MetadataLogger.h"

#include "player/PlayerReports.h"
#include "timings/Timings.h"

#include "Eventually.h"
#include "LogCapture.h"
#include "TestDirectory.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Poco::Timestamp counts in microseconds: 24 * 3600 * 1000000. The value does not fit 32 bits,
// hence the LL.
constexpr Poco::Timestamp::TimeDiff kDayUs = 86400000000LL;

/// Records the METADATA_REPORTs; the sends numbered in `failing` (from 1) fail.
class ReportRecorder : public PlayerReports {
public:
    struct Report {
        std::chrono::steady_clock::time_point time;
        std::vector<std::string> lines;
    };

    bool channelChanged(const std::string&, ChannelChangeReason) override { return false; }
    bool metadataChanged(const Poco::JSON::Object::Ptr&) override { return false; }
    // Every send is recorded, a failing one too, and its number is the size of `sent` after the
    // push. Numbers therefore run on through all reports of one test: with failing = {3} the third
    // send returns false, whichever file it belongs to.
    bool metadataReport(const Poco::JSON::Object::Ptr& data) override {
        Report report{std::chrono::steady_clock::now(), {}};
        const Poco::JSON::Array::Ptr lines = data->getArray("metadata");
        for (std::size_t i = 0; i < lines->size(); ++i) {
            report.lines.push_back(lines->getElement<std::string>(static_cast<unsigned>(i)));
        }
        // The hook is copied under the lock but called after its release, so it may call reports()
        // without locking the same non-recursive mutex twice.
        std::function<void()> hook;
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(report);
            ok = failing.count(static_cast<int>(sent.size())) == 0;
            hook = onSend;
        }
        if (hook) {
            hook();
        }
        return ok;
    }
    void parameterChanged(const std::string&, const std::string&, const std::string&) override {}
    void setOnConnected(std::function<void()>) override {}

    // Hands out a copy made under the lock, so a test can walk through it while a running report
    // still adds to `sent`.
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // Tests write `failing` and `onSend` without the mutex, so set them only while no report is
    // running.
    std::set<int> failing;
    std::function<void()> onSend;

private:
    mutable std::mutex mutex;
    std::vector<Report> sent;
};

/// The data folder with its "metadata" folder, a recorder and a clock that
/// reads the system's until fixed.
class MetadataLoggerTest : public ::testing::Test {
protected:
    MetadataLoggerTest() : folder(dir.path() + "/metadata") { fs::create_directories(folder); }

    // The logger keeps a pointer to the recorder and a clock that reads this fixture, so it must
    // be destroyed before them. A local unique_ptr in the test body does that. A fixedTime of 0
    // means the system's time, so the epoch itself cannot be fixed.
    std::unique_ptr<MetadataLogger> makeLogger() {
        return std::make_unique<MetadataLogger>(dir.path(), &recorder, [this] {
            const Poco::Timestamp::TimeVal at = fixedTime.load();
            return at == 0 ? Poco::Timestamp() : Poco::Timestamp(at);
        });
    }
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the logger can look at it.
    void writeFile(const std::string& name, const std::string& content) const {
        std::ofstream(folder + "/" + name) << content;
    }
    // Each line ends in a newline: lines(2, "b") gives "b0\nb1\n", and a count of 0 gives an empty
    // text.
    static std::string lines(int count, const std::string& prefix = "line") {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += prefix + std::to_string(i) + "\n";
        }
        return text;
    }
    // Sorted because a directory iterator promises no order. Folders and links are listed as well,
    // not just regular files.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A missing file reads as an empty text, so a test that cares about the difference must check
    // files() too.
    std::string read(const std::string& name) const {
        std::ifstream in(folder + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    /// Asks for a report and waits for its end.
    void report(MetadataLogger& logger) {
        // Counted before the start, so that the end of an earlier report in the same test is not
        // taken for this one's. A failed assertion here leaves only this helper; the test that
        // called it goes on.
        const int before = capture.count("Finish report metadata thread...");
        logger.startReportThread();
        ASSERT_TRUE(
            vela::test::eventually([&] { return capture.count("Finish report metadata thread...") > before; }, 30s))
            << capture.dump();
    }

    vela::test::LogCapture capture;
    vela::test::TestDirectory dir;
    // Built from dir.path(), so `dir` must stay declared above it.
    const std::string folder;
    ReportRecorder recorder;
    std::atomic<Poco::Timestamp::TimeVal> fixedTime{0};
};

TEST_F(MetadataLoggerTest, LinesGoToAFileOfTheDayUnchanged) {
    auto logger = makeLogger();
    // The two bytes of the accented letter stand in an ordinary literal because a raw one would
    // keep the escapes as text. Quotes, an ampersand and apostrophes around it show that the line
    // is written without any escaping.
    const std::string utf8 = R"({"metadata":{"title":"Caf)"
                             "\xC3\xA9"
                             R"( & 'x'"}})";
    logger->logMetadata(utf8);
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    // The file's time as the logger read it when it made the file: whole
    // seconds of the last change, which every later line moves on.
    const Poco::Timestamp created = Poco::File(folder + "/" + names[0]).created();
    logger->logMetadata("second");
    ASSERT_EQ(files(), names);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("metadata_[0-9]{18}\\.log"))) << names[0];
    EXPECT_EQ(read(names[0]), utf8 + "\nsecond\n");
    EXPECT_EQ(capture.count("Create new Metadata log file: " + names[0]), 1);
    EXPECT_EQ(capture.count("Write Metadata to File!"), 2);

    // An age of exactly 86400000000 microseconds still belongs to the same file; one microsecond
    // more, set below, starts the next.
    fixedTime = (created + kDayUs).epochMicroseconds();
    logger->logMetadata("a day old: same file");
    EXPECT_EQ(files().size(), 1u);
    fixedTime = (created + kDayUs + 1).epochMicroseconds();
    logger->logMetadata("older: a new file");
    // The digits in the names have a fixed length, so sorting as text is sorting by number, and
    // the newer file is expected at index 1.
    names = files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read(names[1]), "older: a new file\n");

    // A deleted current file is made again.
    fs::remove(folder + "/" + names[1]);
    // Read back under the old name: the logger remakes the file it was using instead of choosing
    // another name, and only the new line is in it.
    logger->logMetadata("after deletion");
    EXPECT_EQ(read(names[1]), "after deletion\n");
}

TEST_F(MetadataLoggerTest, ReportsGoInBatchesWithPausesAndDeleteTheFile) {
    struct Case {
        int lines;
        std::vector<std::size_t> batches;
        bool finalNewline;
    };
    // 60 lines need two full batches and a rest of 10. Exactly 25 must not be followed by an empty
    // batch, and here the last line has no newline but still counts. An empty file sends nothing
    // and is deleted all the same.
    const std::vector<Case> cases = {
        {60, {25, 25, 10}, true},
        {25, {25}, false},
        {0, {}, true},
    };
    auto logger = makeLogger();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string content = lines(c.lines);
        if (!c.finalNewline && !content.empty()) {
            content.pop_back();
        }
        writeFile("metadata_100.log", content);
        // The recorder keeps the sends of earlier cases, so only those from this index on belong
        // to the current one.
        const std::size_t before = recorder.reports().size();
        report(*logger);
        const std::vector<ReportRecorder::Report> all = recorder.reports();
        const std::vector<ReportRecorder::Report> sent(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(sent.size(), c.batches.size());
        // Runs on across the batches: the second must begin with line25 and the third with line50,
        // which shows that no line is lost, repeated or out of order.
        int next = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(sent[i].lines.size(), c.batches[i]);
            for (const std::string& line : sent[i].lines) {
                EXPECT_EQ(line, "line" + std::to_string(next++));
            }
            if (i > 0) {
                // Measured from send to send. The upper bound leaves 600 ms for a slow machine.
                const auto gap = sent[i].time - sent[i - 1].time;
                EXPECT_GE(gap, 2000ms);
                EXPECT_LE(gap, 2600ms);
            }
        }
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(MetadataLoggerTest, FailedReportKeepsThatFileAndTheLaterOnes) {
    writeFile("metadata_1.log", lines(10, "a"));
    writeFile("metadata_2.log", lines(60, "b"));
    writeFile("metadata_3.log", lines(5, "c"));
    // Send 1 is the whole first file, send 2 is b0 to b24, and send 3 is b25 to b49.
    recorder.failing = {3}; // the second report of the second file
    auto logger = makeLogger();
    report(*logger);
    const std::vector<ReportRecorder::Report> sent = recorder.reports();
    // The fourth send succeeds, as only number 3 is in `failing`, yet nothing follows it: b50 to
    // b59 and the third file stay unsent.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].lines.front(), "a0");
    EXPECT_EQ(sent[1].lines.front(), "b0");
    EXPECT_EQ(sent[2].lines.front(), "b25");
    EXPECT_EQ(sent[3].lines, sent[2].lines); // sent once more, then the report stops
    EXPECT_EQ(files(), (std::vector<std::string>{"metadata_2.log", "metadata_3.log"}));
    // The file is kept whole, including the 25 lines that were already reported.
    EXPECT_EQ(read("metadata_2.log"), lines(60, "b"));
}

TEST_F(MetadataLoggerTest, FolderEntriesThatAreNoLogFiles) {
    auto logger = makeLogger();
    report(*logger);
    EXPECT_TRUE(capture.contains("No log files to report"));

    const std::string secret = dir.file("secret");
    std::ofstream(secret) << "do not send\n";
    // The link has a log file's name and would sort first, but its target lies outside the folder
    // and must not be sent.
    fs::create_symlink(secret, folder + "/metadata_0.log");
    fs::create_directory(folder + "/sub");
    std::ofstream(folder + "/sub/inner.log") << "inner\n";
    // The name does not decide what is reported: this regular file is sent, and deleted
    // afterwards, like the logger's own.
    writeFile("foreign.txt", "foreign\n");
    writeFile("metadata_5.log", "five\n");
    writeFile("metadata_6.log", "six\n");
    // The second file goes while the first is reported.
    recorder.onSend = [this] { fs::remove(folder + "/metadata_6.log"); };
    report(*logger);
    const std::vector<ReportRecorder::Report> sent = recorder.reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].lines, std::vector<std::string>{"foreign"});
    EXPECT_EQ(sent[1].lines, std::vector<std::string>{"five"});
    EXPECT_TRUE(capture.contains("metadata log file vanished: metadata_6.log"));
    EXPECT_EQ(files(), (std::vector<std::string>{"metadata_0.log", "sub"}));
    EXPECT_TRUE(fs::exists(secret));
    EXPECT_TRUE(fs::exists(folder + "/sub/inner.log"));
}

TEST_F(MetadataLoggerTest, CleanUpDeletesFilesUnchangedForTenDays) {
    writeFile("metadata_1.log", "old\n");
    fs::create_directory(folder + "/sub");
    const std::string secret = dir.file("secret");
    std::ofstream(secret) << "keep\n";
    fs::create_symlink(secret, folder + "/link.log");
    // The file's own time is left alone; the test moves the logger's clock relative to it.
    const Poco::Timestamp changed = Poco::File(folder + "/metadata_1.log").created();
    // Nine and eleven days lie on both sides of the limit. Nine must come first, as the file has
    // to survive for the second round.
    for (const auto& [days, kept] : {std::pair{9, true}, std::pair{11, false}}) {
        SCOPED_TRACE(days);
        // Without this the first round's log line would end the second round's wait at once.
        capture.clear();
        fixedTime = (changed + days * kDayUs).epochMicroseconds();
        auto logger = makeLogger(); // checks at once
        ASSERT_TRUE(vela::test::eventually([&] { return capture.contains("Check for older Metadata files!"); }, 5s));
        // The awaited line does not prove that the check is over, so the folder is looked at only
        // after the logger has gone.
        logger.reset(); // waits for the check
        EXPECT_EQ(fs::exists(folder + "/metadata_1.log"), kept);
        EXPECT_EQ(capture.contains("Remove Metadata log file: metadata_1.log"), !kept);
    }
    EXPECT_TRUE(fs::is_directory(folder + "/sub"));
    EXPECT_TRUE(fs::is_symlink(folder + "/link.log"));
    EXPECT_TRUE(fs::exists(secret));
}

// The clock set back an hour after the file was made: its age cannot be
// told, so the next line starts a new file instead of filling that one
// until the clock has caught up.
TEST_F(MetadataLoggerTest, AClockSetBackStartsANewFile) {
    auto logger = makeLogger();
    logger->logMetadata("before");
    const std::vector<std::string> before = files();
    ASSERT_EQ(before.size(), 1u);
    const Poco::Timestamp created = Poco::File(folder + "/" + before[0]).created();
    // One hour in microseconds. The file now seems to come from the future, with an age of minus
    // one hour.
    fixedTime = (created - 3600 * 1000000LL).epochMicroseconds();
    logger->logMetadata("after");
    const std::vector<std::string> after = files();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(read(before[0]), "before\n");
    // The new name comes from the earlier clock and may sort before the old one, so the file that
    // is not before[0] is picked.
    EXPECT_EQ(read(after[after[0] == before[0] ? 1 : 0]), "after\n");
}

// A file dated years ahead of a clock that was then set right: its age
// counts from when the clean-up first found it so, and it goes ten days
// later, not once the clock has caught up.
TEST_F(MetadataLoggerTest, AFileFromAClockAheadAgesFromWhenItWasFound) {
    // Checks every 20 ms let several of them fit into each wait below.
    timings::apply({{Timing::metadataCleanupPeriod, "metadata.cleanupPeriod", std::chrono::milliseconds(20)}});
    // The timings are shared beyond this test. The destructor restores them even when an assertion
    // leaves early, and since the logger is declared later, it is destroyed first.
    struct DefaultTimings {
        ~DefaultTimings() { timings::apply(timings::defaults()); }
    } defaultTimings;
    writeFile("metadata_1.log", "from 2040\n");
    const Poco::Timestamp changed = Poco::File(folder + "/metadata_1.log").created();
    // 14 * 365 = 5110 days before the file's time.
    const Poco::Timestamp setRight = changed - 14 * 365 * kDayUs;
    auto logger = makeLogger();
    // Two checks from the moment the clock reads `at`: one whole check at it.
    const auto checkedAt = [&](const Poco::Timestamp& at) {
        fixedTime = at.epochMicroseconds();
        // Counted after the clock is set; the other way round, a line logged at the old time could
        // pass for one of the two.
        const int before = capture.count("Check for older Metadata files!");
        return vela::test::eventually([&] { return capture.count("Check for older Metadata files!") >= before + 2; },
                                      5s);
    };
    ASSERT_TRUE(checkedAt(setRight));
    ASSERT_TRUE(checkedAt(setRight + 9 * kDayUs));
    EXPECT_TRUE(fs::exists(folder + "/metadata_1.log"));
    // By its own time the file is still 5110 - 11 = 5099 days ahead of the clock, so only the age
    // counted since it was found can delete it.
    ASSERT_TRUE(checkedAt(setRight + 11 * kDayUs));
    EXPECT_FALSE(fs::exists(folder + "/metadata_1.log"));
}

TEST_F(MetadataLoggerTest, FullFolderDropsLines) {
    {
        // The inner scope closes the stream, so the full size is on disk before the logger is
        // made. It is one byte over the limit.
        std::ofstream big(folder + "/metadata_1.log");
        big << std::string(MetadataLogger::kMaxFolderBytes + 1, 'x');
    }
    auto logger = makeLogger();
    for (int i = 0; i < 5; ++i) {
        logger->logMetadata("dropped");
    }
    EXPECT_EQ(files(), std::vector<std::string>{"metadata_1.log"});
    // Five lines are dropped but the warning comes once, so a full folder does not flood the log.
    EXPECT_EQ(capture.count("metadata log full, dropping line", Poco::Message::PRIO_WARNING), 1);
}

TEST_F(MetadataLoggerTest, LinesLoggedDuringAReportAreKept) {
    auto logger = makeLogger();
    // 30 lines make batches of 25 and 5, so the report lasts at least one pause of two seconds
    // while the writer goes on.
    for (int i = 0; i < 30; ++i) {
        logger->logMetadata("first" + std::to_string(i));
    }
    std::atomic<bool> done{false};
    // Only the writer touches this until join(), so it needs no lock.
    std::vector<std::string> logged;
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            logged.push_back("during" + std::to_string(i));
            logger->logMetadata(logged.back());
            std::this_thread::sleep_for(10ms);
        }
    });
    report(*logger);
    done = true;
    writer.join();
    // A multiset, so that a line both sent and left in a file counts twice and fails, just as a
    // lost one does with 0.
    std::multiset<std::string> seen;
    for (const ReportRecorder::Report& sent : recorder.reports()) {
        seen.insert(sent.lines.begin(), sent.lines.end());
    }
    for (const std::string& name : files()) {
        std::istringstream in(read(name));
        for (std::string line; std::getline(in, line);) {
            seen.insert(line);
        }
    }
    // One line about every 10 ms over a two-second pause gives up to 200; more than 100 shows that
    // the writer really overlapped the report.
    ASSERT_GT(logged.size(), 100u);
    for (const std::string& line : logged) {
        EXPECT_EQ(seen.count(line), 1u) << line;
    }
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(seen.count("first" + std::to_string(i)), 1u);
    }
}

TEST_F(MetadataLoggerTest, DestructionEndsARunningReport) {
    // 200 lines are eight batches with seven pauses, at least 14 seconds in full.
    writeFile("metadata_1.log", lines(200));
    auto logger = makeLogger();
    logger->startReportThread();
    logger->startReportThread(); // one report at a time
    // Once the first send is recorded, the report is in its first pause or about to enter it.
    // Ending within a second then means that the pause is cut short.
    ASSERT_TRUE(vela::test::eventually([&] { return !recorder.reports().empty(); }, 5s));
    const auto start = std::chrono::steady_clock::now();
    logger.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // One send rules out both a second report from the repeated start and a further batch during
    // destruction.
    EXPECT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(read("metadata_1.log"), lines(200));
}

} // namespace
