// ctest-labels: portable
#include "ProgramOptions.h"

#include "Exception.h"
#include "PeerProcess.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

namespace {

// Runs parse on the arguments after the program name.
bool parse(ProgramOptions& options, std::vector<std::string> args) {
    // The parser expects the program name in the first slot. It is inserted before any pointer is
    // taken, because inserting may move the strings and leave earlier pointers dangling.
    args.insert(args.begin(), "sonarc");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // The pointers refer to the by-value copy in args, which stays alive and unchanged until
        // parse returns.
        argv.push_back(arg.data());
    }
    return options.parse(static_cast<int>(argv.size()), argv.data());
}

// Checks that parse either accepts the whole line and writes nothing, or refuses it with one exact
// message. Long and short forms lead to the same fields, and a short option carries its value in
// the same argument, as in -Mkx3. Machine names are case-sensitive, so kx2 gives 2 and KX2 is
// refused. An empty command line fails because the machine is required.
TEST(ProgramOptionsTest, CommandLine) {
    static const struct {
        std::vector<std::string> args;
        bool ok;
        std::string errors;
        int machine;
        // Stays 0 when no log level is given, which leaves the choice to the properties file;
        // TRACE gives 8 and FATAL gives 1.
        int priority;
        // Without the option the path falls back to /etc/sonarc.properties, as the first row
        // shows.
        std::string cfgFile;
    } cases[] = {
        {{"--machine=kx2"}, true, "", 2, 0, "/etc/sonarc.properties"},
        {{"-Mkx3", "-c/data/a.properties", "-LTRACE"}, true, "", 3, 8, "/data/a.properties"},
        {{"--cfg-file=/x", "--log-level=FATAL", "--machine=kx1"}, true, "", 1, 1, "/x"},
        {{},
         false,
         "Exception parsing options. ex_name='Required option not specified' code=0 "
         "what='Required option not specified: machine'\n",
         0,
         0,
         ""},
        {{"-MKX2"}, false, "Invalid Machine: KX2\n", 0, 0, ""},
        {{"--machine=kx4"}, false, "Invalid Machine: kx4\n", 0, 0, ""},
        // The accepted word is INFORMATION, whatever the usage text says.
        {{"--machine=kx1", "-LINFO"},
         false,
         "exception parsing arguments\n"
         "log level 'INFO' is none of TRACE, DEBUG, INFORMATION, NOTICE, WARNING, ERROR, FATAL\n",
         0,
         0,
         ""},
        // Values belong to the same argument.
        {{"--machine=kx1", "-c", "/x"}, false, "Invalid argument: '-c' name='' val=''\n", 0, 0, ""},
        {{"--machine=kx1", "-L", "INFO"}, false, "Invalid argument: '-L' name='' val=''\n", 0, 0, ""},
        {{"--machine=kx1", "extra"}, false, "Invalid argument: extra\n", 0, 0, ""},
        {{"--machine=kx1", "--verbose"},
         false,
         "Exception parsing options. ex_name='Unknown option specified' code=0 "
         "what='Unknown option specified: verbose'\n",
         0,
         0,
         ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        std::ostringstream errors;
        ProgramOptions options(errors);
        EXPECT_EQ(c.ok, parse(options, c.args));
        EXPECT_EQ(c.errors, errors.str());
        // After a refusal the fields are not compared, so the zeros and empty paths in those rows
        // are only fillers.
        if (c.ok) {
            EXPECT_EQ(c.machine, options.machine);
            EXPECT_EQ(c.priority, options.priority);
            EXPECT_EQ(c.cfgFile, options.cfgFile);
        }
    }
}

TEST(ProgramOptionsTest, PriorityWordsAreExact) {
    // The numbers follow Poco's message priorities, where a larger number means more detail.
    // Poco's 2, critical, has no word here, and CRITICAL is among the refused words below.
    static const std::map<std::string, int> accepted{{"TRACE", 8},   {"DEBUG", 7}, {"INFORMATION", 6}, {"NOTICE", 5},
                                                     {"WARNING", 4}, {"ERROR", 3}, {"FATAL", 1}};
    for (const auto& [word, priority] : accepted) {
        EXPECT_EQ(priority, parsePriority(word)) << word;
    }
    // Near misses: a shortened word, lower case, an empty string and a leading blank are all
    // refused, so nothing is trimmed or folded.
    for (const std::string word : {"INFO", "debug", "CRITICAL", "NONE", "", " TRACE"}) {
        try {
            parsePriority(word);
            // Reached only if parsePriority returns; without it a wrongly accepted word would pass
            // unnoticed.
            ADD_FAILURE() << "accepted '" << word << "'";
        } catch (const vela::InvalidArgumentsException& e) {
            EXPECT_STREQ("invalid log priority", e.what());
        }
    }
}

// A properties file that loads, as a map so that cases can change or drop keys.
std::map<std::string, std::string> goodProperties() {
    // Leaves out application.local_api.port, which is optional, so tests built on this map see the
    // default port unless they add the key.
    return {{"application.logger.default_priority", "INFORMATION"},
            {"alsa_out.name", "null"},
            {"alsa_out.sample_rate", "48000"},
            {"application.logger.max_size", "1024"},
            {"application.logger.compress", "false"},
            {"application.logger.num_rotations", "3"}};
}

std::string propertiesText(const std::map<std::string, std::string>& properties) {
    // Starts with a comment line, so every load in these tests also shows that such lines are
    // skipped.
    std::string text = "# sonarc\n";
    for (const auto& [key, value] : properties) {
        text += key + " = " + value + "\n";
    }
    return text;
}

TEST(ProgramOptionsTest, PropertiesFileSetsTheFields) {
    vela::test::TestDirectory dir;
    auto properties = goodProperties();
    properties["application.logger.compress"] = "yes";
    vela::test::writeTextFile(dir.file("a.properties"), propertiesText(properties));
    std::ostringstream errors;
    ProgramOptions options(errors);
    // Set directly, without parse, so no log level comes from a command line and the priority must
    // come from the file.
    options.cfgFile = dir.file("a.properties");

    ASSERT_TRUE(options.load()) << errors.str();
    // The progress line goes to the same stream as the errors, so a successful load does not leave
    // it empty.
    EXPECT_EQ("loading configuration from '" + options.cfgFile + "' ...\n", errors.str());
    EXPECT_EQ(6, options.priority);
    EXPECT_EQ("null", options.alsaName);
    EXPECT_EQ(48000u, options.sampleRate);
    // The file gives kilobytes and the field holds bytes: 1024 KB becomes 1048576.
    EXPECT_EQ(1024u * 1024u, options.maxLogSize);
    EXPECT_EQ(3u, options.numRotations);
    EXPECT_TRUE(options.compressRequested());
    // The file has no port key, so this is the default.
    EXPECT_EQ(8088, options.localApiPort);
    EXPECT_EQ("48000", options.configuration->getString("alsa_out.sample_rate"));
}

// An unknown key does not make load fail; it is only collected in unknownKeys. The optional port
// key counts as known even though the good file lacks it, while the misspelled "prot" is reported.
TEST(ProgramOptionsTest, KeysThatNothingReadsAreNamed) {
    static const struct {
        std::map<std::string, std::string> extra;
        // Compared as a vector, so the order counts: the keys are expected sorted, with the empty
        // key first and "zone." before "zone..a".
        std::vector<std::string> unknown;
    } cases[] = {
        {{}, {}},
        {{{"application.local_api.port", "8089"}}, {}},
        {{{"application.local_api.prot", "8089"}}, {"application.local_api.prot"}},
        // A key above or below a known one is a key of its own.
        {{{"application.logger", "x"}, {"alsa_out.name.card", "1"}, {"zone", "y"}},
         {"alsa_out.name.card", "application.logger", "zone"}},
        // Empty parts: a key with one is read by nothing either.
        {{{"", "x"}, {"zone..a", "y"}, {"zone.", "z"}}, {"", "zone.", "zone..a"}},
    };
    for (const auto& c : cases) {
        vela::test::TestDirectory dir;
        auto properties = goodProperties();
        // insert keeps existing entries, so an extra key equal to a good one would be silently
        // ignored; the cases use new keys only.
        properties.insert(c.extra.begin(), c.extra.end());
        vela::test::writeTextFile(dir.file("a.properties"), propertiesText(properties));
        std::ostringstream errors;
        ProgramOptions options(errors);
        options.cfgFile = dir.file("a.properties");
        ASSERT_TRUE(options.load()) << errors.str();
        EXPECT_EQ(c.unknown, options.unknownKeys) << propertiesText(c.extra);
    }
}

TEST(ProgramOptionsTest, LogLevelFromTheCommandLineWinsButTheKeyMustExist) {
    vela::test::TestDirectory dir;
    auto properties = goodProperties();
    // The level in the file is unusable on purpose: load succeeds only if a priority from the
    // command line keeps this value from being parsed.
    properties["application.logger.default_priority"] = "NOT_A_LEVEL";
    vela::test::writeTextFile(dir.file("a.properties"), propertiesText(properties));
    properties.erase("application.logger.default_priority");
    vela::test::writeTextFile(dir.file("b.properties"), propertiesText(properties));

    std::ostringstream errors;
    ProgramOptions options(errors);
    // The path is glued to -c, because parse refuses a value given as a separate argument.
    ASSERT_TRUE(parse(options, {"--machine=kx1", "-LDEBUG", "-c" + dir.file("a.properties")}));
    EXPECT_TRUE(options.load()) << errors.str();
    EXPECT_EQ(7, options.priority);

    // The same object is loaded again with its priority still set to 7, so the failure comes from
    // the absent key and not from a missing level.
    options.cfgFile = dir.file("b.properties");
    EXPECT_FALSE(options.load());
    // The stream holds the output of both loads by now, hence a search instead of an exact
    // comparison.
    EXPECT_NE(std::string::npos, errors.str().find("what='Not found: application.logger.default_priority'\n"))
        << errors.str();
}

TEST(ProgramOptionsTest, RejectedPropertiesFiles) {
    // A marker meaning that the key is to be removed, as opposed to being present with a bad
    // value.
    const std::string missing = "(missing)";
    // Each row spoils one key of a file that otherwise loads. The larger size, 18014398509481984
    // KB, times 1024 is 2^64 and would wrap to 0 even in 64 bits, so multiplying in a wider type
    // and checking afterwards would not catch it. A size or rotation count of 0 parses as a number
    // and is refused by a check of its own, hence the messages without the exception prefix.
    static const struct {
        const char* key;
        std::string value;
        std::string complaint;
    } cases[] = {
        {"alsa_out.name", missing, "exception processing config file what='Not found: alsa_out.name'\n"},
        {"alsa_out.sample_rate", "fast",
         "exception processing config file what='Syntax error: Not a valid unsigned integer: fast'\n"},
        {"application.logger.max_size", "1k",
         "exception processing config file what='Syntax error: Not a valid unsigned integer: 1k'\n"},
        {"application.logger.compress", "perhaps",
         "exception processing config file what='Syntax error: Cannot convert to boolean: perhaps'\n"},
        {"application.logger.default_priority", "INFO",
         "exception processing config file what='invalid log priority'\n"},
        // Kilobytes times 1024 must fit 32 bits: 4194304 KB would wrap to 0.
        {"application.logger.max_size", "4194304",
         "exception processing config file what='Out of range: application.logger.max_size: "
         "4194304 KB is more than 4294967295 bytes'\n"},
        {"application.logger.max_size", "18014398509481984",
         "exception processing config file what='Out of range: application.logger.max_size: "
         "18014398509481984 KB is more than 4294967295 bytes'\n"},
        {"application.logger.max_size", "0", "log size of 0 is not supported!\n"},
        {"application.logger.num_rotations", "0", "invalid number of log rotations: 0\n"},
        {"application.logger.num_rotations", missing,
         "exception processing config file what='Not found: application.logger.num_rotations'\n"},
        {"application.local_api.port", "0",
         "exception processing config file what='Out of range: application.local_api.port: 0 is outside 1-65535'\n"},
        {"application.local_api.port", "65536",
         "exception processing config file what='Out of range: application.local_api.port: 65536 is outside "
         "1-65535'\n"},
        {"application.local_api.port", "http",
         "exception processing config file what='Syntax error: Not a valid integer: http'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        vela::test::TestDirectory dir;
        auto properties = goodProperties();
        if (c.value == missing) {
            properties.erase(c.key);
        } else {
            // Assigning also adds a key the good file lacks, which the port rows depend on.
            properties[c.key] = c.value;
        }
        vela::test::writeTextFile(dir.file("a.properties"), propertiesText(properties));
        std::ostringstream errors;
        ProgramOptions options(errors);
        options.cfgFile = dir.file("a.properties");
        EXPECT_FALSE(options.load());
        // Comparing the whole stream also proves that load stops at the first complaint and
        // reports it once.
        EXPECT_EQ("loading configuration from '" + options.cfgFile + "' ...\n" + c.complaint, errors.str());
    }
}

// The counterpart of the rejected values: 4194303 KB is 4294966272 bytes, the largest whole number
// of kilobytes that fits 32 bits, and 1 and 65535 are the outermost ports. Each row checks both
// fields, so the one it does not set must keep its usual value, 1048576 bytes or port 8088.
TEST(ProgramOptionsTest, EdgesOfTheAcceptedValues) {
    static const struct {
        const char* key;
        const char* value;
        std::uint32_t maxLogSize;
        int port;
    } cases[] = {
        {"application.logger.max_size", "4194303", 4294966272u, 8088},
        {"application.local_api.port", "1", 1024u * 1024u, 1},
        {"application.local_api.port", "65535", 1024u * 1024u, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        vela::test::TestDirectory dir;
        auto properties = goodProperties();
        properties[c.key] = c.value;
        vela::test::writeTextFile(dir.file("a.properties"), propertiesText(properties));
        std::ostringstream errors;
        ProgramOptions options(errors);
        options.cfgFile = dir.file("a.properties");
        ASSERT_TRUE(options.load()) << errors.str();
        EXPECT_EQ(c.maxLogSize, options.maxLogSize);
        EXPECT_EQ(c.port, options.localApiPort);
    }
}

TEST(ProgramOptionsTest, MissingFileIsNamed) {
    std::ostringstream errors;
    ProgramOptions options(errors);
    options.cfgFile = "/nonexistent";
    // A file that cannot be found is reported like a bad value: load returns false instead of
    // letting the exception out, and the progress line is already written by then.
    EXPECT_FALSE(options.load());
    EXPECT_EQ("loading configuration from '/nonexistent' ...\n"
              "exception processing config file what='File not found: /nonexistent'\n",
              errors.str());
}

} // namespace
