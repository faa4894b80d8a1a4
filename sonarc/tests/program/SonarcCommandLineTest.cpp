// ctest-labels: program
#include "DeviceRoot.h"
#include "PeerProcess.h"
#include "SonarcPaths.h"
#include "SonarcRun.h"

#include <gtest/gtest.h>

using sonarc::test::DeviceRoot;
using sonarc::test::SonarcRun;

namespace {

// Runs the program with command lines and properties files that make it exit early, and compares
// its exit code and standard error exactly. A run for the usage text exits with 0, a rejected one
// with 1. Bad arguments print the reason and then the usage text, while a bad properties file
// prints the loading line, the reason and a complaint naming the file. Each case gets its own
// device root, so a log file found there can only come from that run.
const auto kExitTimeout = std::chrono::seconds(10);

std::string usageText() {
    const std::string text = vela::test::readTextFile(sonarc::test::testSourceDir() + "/fixtures/usage.txt");
    // An empty fixture is reported here, where the cause is plain, and not just as a mismatch in
    // the caller. The text is still returned, so the test goes on.
    EXPECT_FALSE(text.empty());
    return text;
}

// Also on a device root that does not exist: the usage needs none.
TEST(SonarcCommandLineTest, HelpPrintsTheUsageTextAndExitsZero) {
    // In the second case "--bogus" follows "--help" and is not complained about, so the help takes
    // effect before later arguments are looked at. The trace shows the last argument, so that case
    // appears as "--bogus".
    static const struct {
        std::vector<std::string> args;
        bool missingRoot;
    } cases[] = {{{"--help"}, false}, {{"--machine=kx1", "--help", "--bogus"}, false}, {{"--help"}, true}};
    for (const auto& [args, missingRoot] : cases) {
        SCOPED_TRACE(args.back() + (missingRoot ? ", missing root" : ""));
        DeviceRoot root;
        std::vector<std::string> environment = {"SONARC_NET_IF=lo"};
        if (missingRoot) {
            // Names a path under the root that this test does not create.
            environment.push_back("SONARC_ROOT=" + root.file("/missing"));
        }
        SonarcRun run(root, args, environment);
        EXPECT_TRUE(run.waitForExit(kExitTimeout).exitedWith(0)) << run.describe();
        // The usage text is expected on standard error even when it was asked for; standard output
        // stays empty.
        EXPECT_EQ(usageText(), run.standardError());
        EXPECT_EQ("", run.standardOutput());
    }
}

TEST(SonarcCommandLineTest, RejectedCommandLinesPrintWhyThenTheUsageText) {
    // Machine names are matched by case and echoed as given: "-MKX2" yields "KX2". Where an option
    // and its value are separate arguments, the complaint names the option alone, as with "-L"
    // followed by "INFO".
    static const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{},
         "Exception parsing options. ex_name='Required option not specified' code=0 "
         "what='Required option not specified: machine'\n"},
        {{"-MKX2"}, "Invalid Machine: KX2\n"},
        {{"--machine=kx4"}, "Invalid Machine: kx4\n"},
        {{"--machine=kx1", "-LINFO"},
         "exception parsing arguments\n"
         "log level 'INFO' is none of TRACE, DEBUG, INFORMATION, NOTICE, WARNING, ERROR, FATAL\n"},
        // A value must be attached to its option.
        {{"--machine=kx1", "-L", "INFO"}, "Invalid argument: '-L' name='' val=''\n"},
        {{"--machine=kx1", "-c", "/nonexistent"}, "Invalid argument: '-c' name='' val=''\n"},
        {{"--machine=kx1", "--colour=red"},
         "Exception parsing options. ex_name='Unknown option specified' code=0 "
         "what='Unknown option specified: colour=red'\n"},
        // "--help" counts only when the arguments before it are valid.
        {{"-Mkx9", "--help"}, "Invalid Machine: kx9\n"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        DeviceRoot root;
        SonarcRun run(root, c.args);
        EXPECT_TRUE(run.waitForExit(kExitTimeout).exitedWith(1)) << run.describe();
        // The whole output is compared, so a changed word, an extra line or a reason printed after
        // the usage text fails the case.
        EXPECT_EQ(c.why + usageText(), run.standardError());
        // Arguments are rejected before the log file is created, which leaves standard error as
        // the place to find the reason.
        EXPECT_FALSE(root.exists("/var/log/sonarc.log"));
    }
}

const std::string kComplaint = "Something is wrong in the configuration file!\n"
                               "Configuration file is: %s\n"
                               "Please check/fix your file and try again.\n"
                               "Have a nice day!\n";

std::string complaintFor(const std::string& path) {
    std::string text = kComplaint;
    // Replaces the two characters of the placeholder in a copy, leaving the shared template intact
    // for the next call.
    return text.replace(text.find("%s"), 2, path);
}

TEST(SonarcCommandLineTest, MissingPropertiesFile) {
    DeviceRoot root;
    SonarcRun run(root, {"--machine=kx1", "-c/nonexistent"});
    EXPECT_TRUE(run.waitForExit(kExitTimeout).exitedWith(1)) << run.describe();
    // The three parts appear in the order of the work: the loading line, the reason, the
    // complaint. The usage text is not printed, since the arguments themselves were valid.
    EXPECT_EQ("loading configuration from '/nonexistent' ...\n"
              "exception processing config file what='File not found: /nonexistent'\n" +
                  complaintFor("/nonexistent"),
              run.standardError());
}

TEST(SonarcCommandLineTest, RejectedPropertiesFilesEndBeforeTheLogExists) {
    // Each case spoils one property of an otherwise usable file; a value of nullopt stands for a
    // missing key. The size limit is checked in bytes: 4194304 KB * 1024 = 4294967296, one more
    // than the 4294967295 allowed. Zero is refused with a message of its own, outside the
    // exception wording.
    static const struct {
        const char* key;
        std::optional<std::string> value;
        std::string why;
    } cases[] = {
        {"alsa_out.name", std::nullopt, "exception processing config file what='Not found: alsa_out.name'\n"},
        {"alsa_out.sample_rate", "high",
         "exception processing config file what='Syntax error: Not a valid unsigned integer: high'\n"},
        {"application.logger.compress", "maybe",
         "exception processing config file what='Syntax error: Cannot convert to boolean: maybe'\n"},
        {"application.logger.max_size", "0", "log size of 0 is not supported!\n"},
        {"application.logger.num_rotations", "0", "invalid number of log rotations: 0\n"},
        {"application.logger.max_size", "4194304",
         "exception processing config file what='Out of range: application.logger.max_size: "
         "4194304 KB is more than 4294967295 bytes'\n"},
        {"application.local_api.port", "70000",
         "exception processing config file what='Out of range: application.local_api.port: "
         "70000 is outside 1-65535'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.value_or("(missing)"));
        DeviceRoot root;
        // Has to come before the run starts, as the program reads the file during start-up.
        root.setProperty(c.key, c.value);
        auto run = SonarcRun::withFixture(root);
        EXPECT_TRUE(run->waitForExit(kExitTimeout).exitedWith(1)) << run->describe();
        EXPECT_EQ("loading configuration from '" + root.propertiesFile() + "' ...\n" + c.why +
                      complaintFor(root.propertiesFile()),
                  run->standardError());
        EXPECT_FALSE(root.exists("/var/log/sonarc.log"));
    }
}

} // namespace
