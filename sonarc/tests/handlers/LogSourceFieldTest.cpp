// ctest-batch
#include "handlers/ApiHandlers.h"

#include "common/LoggerManager.h"
#include "platform/Device.h"
#include "player/ChannelList.h"
#include "player/PlayerControl.h"
#include "player/RtpForwarder.h"

#include "DeviceRoot.h"
#include "JsonUtil.h"
#include "LogFormatter.h"
#include "audio/NullFrameSink.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using sonarc::test::DeviceRoot;
using sonarc::test::UseDeviceRoot;

namespace {

// Shared by the sinks, the player and the forwarder, so that they agree on the format.
const vela::FrameFormat kFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I, 48000);

/// Every record of every logger, formatted as the log file shows it, while it
/// lives.
class FormattedLog : public Poco::Channel {
public:
    // Loggers may write from several threads, so appending takes the same lock as lineWith(). The
    // message is turned into text at once, because the test looks at the formatted source field
    // and not at the record.
    void log(const Poco::Message& message) override {
        std::string line;
        formatter->format(message, line);
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    /// The first line holding `text`, or "".
    std::string lineWith(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        return "";
    }

private:
    Poco::AutoPtr<vela::LogFormatter> formatter = new vela::LogFormatter;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

class LogSourceFieldTest : public ::testing::Test {
protected:
    LogSourceFieldTest() : previousChannel(Poco::Logger::root().getChannel()) {
        // The empty name reaches all existing loggers, and those created later inherit from the
        // root. Trace level lets even the least severe of the expected lines through.
        Poco::Logger::setChannel("", formatted);
        Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
        std::filesystem::create_directories(root.file("/mnt/data/conf"));
        // The sections are left empty so that the player finds neither a main URL nor a saved
        // volume and logs the fallback lines the table looks for. The disabled forwarder below
        // serves the same purpose.
        root.writeUciPackage("application", "config settings 'main_config'\n\nconfig settings 'audio'\n");
        root.writeUciPackage("sonarc", "config forwarder 'rtp_out'\n\toption enable 'false'\n");
    }
    ~LogSourceFieldTest() override {
        // Runs before the members are destroyed, so what they log while being torn down goes to
        // the previous channel.
        Poco::Logger::setChannel("", previousChannel);
        Poco::Logger::setLevel("", previousLevel);
    }

    // Members are initialised before the constructor body runs, so this and previousChannel hold
    // the state from before the test's own settings.
    const int previousLevel = Poco::Logger::root().getLevel();
    Poco::AutoPtr<Poco::Channel> previousChannel;
    Poco::AutoPtr<FormattedLog> formatted = new FormattedLog;
    DeviceRoot root;
    UseDeviceRoot use{root};
    // Declared after `use`, so the device is created with the test root in effect and destroyed
    // before that root goes away.
    std::unique_ptr<Device> device = createDevice();
};

// A line names its source by the path's last 17 characters, so a file name of
// 15 characters or fewer shows the end of its folder's name too.
TEST_F(LogSourceFieldTest, LinesNameTheirSourceFile) {
    { PlayerControl player(std::make_shared<vela::NullFrameSink>(kFormat), kFormat, PlayerLinks{*device, nullptr}); }
    ChannelList(device->getDataDir()).reloadFromPersistency();
    // A disabled forwarder still counts as loaded: the result has a value, and the log tells that
    // it is off.
    ASSERT_TRUE(
        loadRtpForwarder(*device, std::make_shared<vela::NullFrameSink>(kFormat), kFormat, Poco::Logger::get("main"))
            .has_value());
    const std::unique_ptr<LoggerManager> loggers = std::make_unique<LoggerManager>(device->getRuntimeDir());
    const Services services{{&device, &loggers, nullptr, nullptr, &g_channelList}};
    const auto request = [](const std::string& operation, const std::string& data) {
        return std::make_shared<ApiMessageReader>(
            vela::jsonParse(R"({"apiVersion":6,"messageType":"REQUEST","id":"r","operation":")" + operation +
                            R"(","data":)" + data + "}"));
    };
    // Both requests carry data that their handlers cannot work with. The answers are ignored; what
    // matters is the exception line each handler logs from its own source file.
    handleSetChannel(services, request("SET_CHANNEL", "null"));
    handleLoggerControl(services, request("LOGGER_CONTROL", R"({"config":{"x":1}})"));

    // ChannelList.cpp has 15 characters, which leaves two of the 17 for "r/" from its folder.
    // RtpForwarder.cpp has 16 and shows just the slash, and PlayerControl.cpp fills all 17.
    static const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"using main volume: ", "...PlayerControl.cpp"},
        {"main URL is not set", "...ontrolChannel.cpp"},
        {"unable to load saved value. setting to 50%", "...ControlVolume.cpp"},
        {"Reloading persistency from $DATA/conf/channel_list.json", "...r/ChannelList.cpp"},
        {"RTP forwarer is disabled", ".../RtpForwarder.cpp"},
        {"exception: what=", "...ndlersChannel.cpp"},
        {"exception handling LOGGER_CONTROL", "...s/ApiHandlers.cpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line = formatted->lineWith(c.text);
        // Stops the test here, so that a line that was never logged is not mistaken for one with a
        // wrong source.
        ASSERT_FALSE(line.empty());
        // The space before and the colon after pin the whole field: a longer or shorter tail of
        // the path would not match.
        EXPECT_NE(std::string::npos, line.find(std::string(" ") + c.field + ":")) << line;
    }
}

} // namespace
