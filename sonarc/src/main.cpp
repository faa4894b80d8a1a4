#include "ConsoleStream.h"
#include "PeriodicDeadline.h"
#include "ProgramOptions.h"
#include "Services.h"
#include "StopBackstop.h"
#include "StopSignal.h"
#include "api/PortalApi.h"
#include "api/PortalReports.h"
#include "core/StatusReporter.h"
#include "timings/Timings.h"
#include "common/ExceptionText.h"
#include "common/FwUpdater.h"
#include "common/LoggerManager.h"
#include "common/LossyLogChannel.h"
#include "common/Storage.h"
#include "content/AssetBundleManager.h"
#include "content/FallbackTrackManager.h"
#include "content/LocalAssetManager.h"
#include "handlers/ApiHandlers.h"
#include "handlers/LegacyHandler.h"
#include "local-api/LocalApiServer.h"
#include "platform/Device.h"
#include "platform/InstanceLock.h"
#include "platform/Platform.h"
#include "player/ChannelList.h"
#include "player/PlayerControl.h"
#include "player/RtpForwarder.h"
#include "player/SettingsQueue.h"
#include "schedule/ActionFactory.h"
#include "schedule/TriggerEngine.h"

#include "ClientTrust.h"
#include "ConsoleWriter.h"
#include "FrameFormat.h"
#include "LibraryInit.h"
#include "LogFormatter.h"
#include "NumberConversion.h"
#include "ProxyConfiguration.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"
#include "WebSocketConnection.h"
#include "Executors.h"
#include "audio/AlsaSink.h"
#include "audio/FrameReplicator.h"
#include "audio/StreamerEndpoint.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Format.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// Process-wide holders, empty at start and torn down at exit in the reverse
// of this order. The channel list's holder is the player's (g_channelList).
std::unique_ptr<PortalApi> g_portalApi;
std::unique_ptr<Device> g_device;
std::unique_ptr<LocalAssetManager> g_assetStore;
std::unique_ptr<AssetBundleManager> g_bundleStore;
std::unique_ptr<TriggerEngine> g_triggerEngine;
std::unique_ptr<FallbackTrackManager> g_fallbackTrackStore;
std::shared_ptr<vela::ScheduledExecutor> g_defaultExecutor;
std::unique_ptr<FwUpdater> g_firmwareUpdater;
std::unique_ptr<SettingsQueue> g_settingsQueue;
std::unique_ptr<LoggerManager> g_logManager;
std::shared_ptr<Storage> g_storage;

// Its complaints come before the log exists.
ProgramOptions g_options(ConsoleStream::standardError());

namespace {

using Clock = std::chrono::steady_clock;

const char* const kBanner = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
                            "-------------------------------------\n"
                            "sonarc starting\n"
                            "    sonarc version : 6.8.0\n"
                            "    system version    : %s\n"
                            "-------------------------------------";

const std::uint64_t kDownloadReserveBytes = 104857600;
const int kPortalTimeoutSec = 20;
const int kMallocArenas = 2;
// Blocks from this size on get mappings of their own, which go back to the
// system when freed. Fixed, so that glibc does not raise it after each large
// free until a switch's probe buffers land in the heap and stay held there.
const int kMallocMmapThreshold = 128 * 1024;
// Past this after the stop signal the orderly stop is given up, so that the
// process is gone within 10 s; the exit status says so.
const std::chrono::seconds kStopBound(9);
const int kStopHeldStatus = 2;
// A settings script still running at the stop is ended this long after it
// began, as at its time-out: what follows the executor's join (the console's
// 1 s at exit among it) must fit in the rest of the bound.
const std::chrono::seconds kSettingsScriptStopShare(6);
// What the backstop gives the console before it ends the process.
const std::chrono::milliseconds kBackstopFlush(300);

// The logger the backstop writes to; null before it exists and once it is gone.
std::atomic<Poco::Logger*> g_stopLog{nullptr};

// Set while a periodic firmware check is queued or running: checks that pile
// up behind a long download would hold every worker of "default".
std::atomic<bool> g_firmwareCheckQueued{false};

/// What main holds in its own scope for the whole run.
struct Running {
    std::shared_ptr<vela::AlsaSink> alsaSink;
    RtpForwarder rtpForwarder;
    /// Where the played sound goes: the ALSA sink, or the forwarder's replicator.
    std::shared_ptr<vela::FrameSink> outputSink;
    /// Null when the portal URL is unusable: sonarc then runs without a portal.
    std::unique_ptr<vela::WebSocketConnection> portalConnection;
    /// The player's reports on `g_portalApi`; goes with it.
    std::unique_ptr<PlayerReports> portalReports;
    PlayerControl* player = nullptr;
    /// Lives to the end of the process; stopped at shutdown.
    StatusReporter* status = nullptr;
    std::unique_ptr<LocalApiServer> localApi;
};

/// A line on standard error, which may be a pipe or a terminal that nobody
/// reads: queued, never waited on.
void sayOnStandardError(const std::string& line) {
    vela::ConsoleWriter::standardError().print(line);
}

/// Waits, at most until `deadline`, until the stop signals caught so far are
/// reported and the console's queued lines are written.
void flushConsoles(Clock::time_point deadline) {
    waitForStopReports(deadline);
    vela::ConsoleWriter::standardOutput().flush(deadline);
    vela::ConsoleWriter::standardError().flush(deadline);
}

void complainAboutProperties(const std::string& path) {
    sayOnStandardError("Something is wrong in the configuration file!");
    sayOnStandardError("Configuration file is: " + path);
    sayOnStandardError("Please check/fix your file and try again.");
    sayOnStandardError("Have a nice day!");
}

// The log file and the root logger. Nothing may take a logger before this:
// the first one creates the root, which then cannot be created here.
Poco::Logger& setUpLogging() {
    const std::string path = g_device->getLogDir() + "/sonarc.log";
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
    file->open();
    file->setProperty("rotation", Poco::format("%d K", static_cast<int>(g_options.maxLogSize / 1024)));
    if (g_options.compressRequested()) {
        sayOnStandardError("Force disable compression to prevent application crash.");
    }
    file->setProperty("compress", "false");
    file->setProperty("archive", "number");
    file->setProperty("purgeCount", std::to_string(g_options.numRotations));
    Poco::AutoPtr<vela::LogFormatter> formatter(new vela::LogFormatter);
    Poco::AutoPtr<Poco::FormattingChannel> formatted(new Poco::FormattingChannel(formatter, file));
    // A full log partition costs lines, never the player.
    Poco::AutoPtr<LossyLogChannel> channel(new LossyLogChannel(formatted, path));
    Poco::Logger::create(Poco::Logger::ROOT, channel, g_options.priority);
    vela::ConsoleWriter::standardOutput().print("getting APP logger...");
    return Poco::Logger::get("main");
}

void applyProxyConfiguration(Poco::Logger& log) {
    std::string enabled;
    if (!g_device->getConfigValue("proxy_config.http.enable", &enabled) || enabled != "true") {
        return;
    }
    std::string host;
    if (!g_device->getConfigValue("proxy_config.http.host", &host)) {
        poco_error(log, "failed to read 'proxy_config.http.host'");
    }
    std::string portText;
    if (!g_device->getConfigValue("proxy_config.http.port", &portText)) {
        poco_error(log, "failed to read 'proxy_config.http.port'");
    }
    unsigned long long port = 0;
    if (!vela::convertToUnsigned(portText, &port, 0, 65535)) {
        poco_error_f1(log, "invalid proxy port: '%s'", vela::quotedText(portText));
        port = 0;
    }
    std::string noProxy;
    if (!g_device->getConfigValue("proxy_config.general.no_proxy", &noProxy)) {
        poco_error(log, "failed to read 'proxy_config.general.no_proxy'");
    }
    std::string user;
    std::string password;
    g_device->getConfigValue("proxy_config.http.username", &user);
    g_device->getConfigValue("proxy_config.http.password", &password);
    std::string decodedPassword;
    if (!password.empty()) {
        Poco::URI::decode(password, decodedPassword);
    }
    vela::ProxyConfiguration::setGlobalHttpProxy(host, static_cast<unsigned short>(port), noProxy, user,
                                                 decodedPassword);
}

void ensureConfigurationFolder(Poco::Logger& log) {
    const std::string path = g_device->getDataDir() + "/conf";
    Poco::File folder(path);
    if (folder.exists() && !folder.isDirectory()) {
        poco_error_f1(log, "%s it not a directory. Removing it!", path);
        folder.remove(false);
    }
    if (!folder.exists()) {
        poco_error_f1(log, "%s directory was not found. Creating it.", path);
        folder.createDirectories();
    }
}

bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::status(path, error));
}

/// A "wss" portal needs the client certificate and key, when the device names them.
/// The trust of HTTPS downloads (the tarnbox folders) and stations: the
/// system's CA file (none trusted without it), no client certificate.
void setDefaultClientContext() {
    vela::installClientTrust(Platform::fromEnvironment().path("/etc/ssl/certs/ca-certificates.crt"));
}

/// Why a wss portal cannot be reached for want of the client certificate or
/// its key (logged as FATAL); "" when nothing is missing.
std::string missingClientCertificates(const std::string& portalUrl, Poco::Logger& log) {
    std::string scheme;
    try {
        scheme = Poco::URI(portalUrl).getScheme();
    } catch (const Poco::Exception&) {
        return ""; // The connection reports an unusable URL.
    }
    if (Poco::toLower(scheme) != "wss") {
        return "";
    }
    const std::string certificate = g_device->getClientCertificatePath();
    const std::string key = g_device->getClientKeyPath();
    if (certificate.empty() || key.empty()) {
        return "";
    }
    const bool haveCertificate = fileExists(certificate);
    const bool haveKey = fileExists(key);
    if (haveCertificate && haveKey) {
        return "";
    }
    poco_fatal_f2(log, "**required** client certificates are missing (cert=%b, key=%b). This will fail...",
                  haveCertificate, haveKey);
    return Poco::format("client certificate or key missing for the wss portal (cert=%b, key=%b)", haveCertificate,
                        haveKey);
}

/// Whatever a job is doing, the process ends within 10 s of the signal.
void endHeldStop(const std::vector<std::string>& running) {
    std::string held;
    for (const std::string& task : running) {
        held += (held.empty() ? "'" : ", '") + task + "'";
    }
    const std::string line = "stop not done after " + std::to_string(kStopBound.count()) +
                             " s; held by: " + (held.empty() ? "no job of the executors" : held) + ". ending now";
    if (Poco::Logger* log = g_stopLog.load()) {
        poco_fatal(*log, line);
    } else {
        sayOnStandardError("FATAL main: " + line); // past the logger's end
    }
    // Briefly: an output that takes nothing must not hold the exit.
    flushConsoles(Clock::now() + kBackstopFlush);
    // A hung helper would outlive us; the update client is never cut.
    Platform::endHungHelpers();
    std::_Exit(kStopHeldStatus);
}

/// Armed by the stop signal from start-up on; never destroyed, so that it
/// bounds what runs after main returns, static destructors included.
void armStopBackstop() {
    static StopBackstop* const backstop = new StopBackstop(kStopBound, endHeldStop);
    (void)backstop;
}

/// Puts SONARC_TIMINGS in force and returns its overrides; nullopt, after
/// saying why, when it is refused.
std::optional<std::vector<timings::Entry>> applyTimingsFromEnvironment() {
    const char* text = std::getenv("SONARC_TIMINGS");
    try {
        std::vector<timings::Entry> overrides = timings::parse(text ? text : "");
        timings::apply(overrides);
        return overrides;
    } catch (const std::invalid_argument& e) {
        sayOnStandardError(std::string("SONARC_TIMINGS refused: ") + e.what());
        return std::nullopt;
    }
}

/// The websocket to the portal and the API on it. A portal URL that the
/// connection refuses leaves sonarc without a portal, not without a player.
void createPortalConnection(const std::string& portalUrl, const Services& services, Running& running,
                            Poco::Logger& log) {
    const std::string url = portalUrl + "/" + g_device->getMacAddress();
    try {
        running.portalConnection = std::make_unique<vela::WebSocketConnection>(
            url, g_device->getClientCertificatePath(), g_device->getClientKeyPath(), kPortalTimeoutSec);
    } catch (const std::exception& e) {
        poco_error_f2(log, "cannot create the portal connection to '%s': %s", vela::quotedText(url),
                      vela::quotedText(exceptionText(e)));
    }
    g_portalApi = std::make_unique<PortalApi>(*g_device, g_defaultExecutor);
    if (running.portalConnection) {
        g_portalApi->setPortalConnectionAdapter(running.portalConnection.get());
    }
    running.portalReports = std::make_unique<PortalReports>(*g_portalApi);
    LegacyHandler::init(services);
    g_portalApi->setLegacyHandler(LegacyHandler::handleMessage);
    registerApiHandlers(*g_portalApi, services);
    StatusReporter* status = StatusReporter::create(g_portalApi.get(), *g_device);
    running.status = status;
    g_portalApi->sendConnectReport = [status] { status->sendConnectReport(); };
}

/// main's holders as the doors and the actions reach them. Most are filled
/// after the doors are bound; an object is looked up when it is used.
Services servicesOf(Running& running) {
    Services::Holders holders;
    holders.device = &g_device;
    holders.loggerManager = &g_logManager;
    holders.executor = &g_defaultExecutor;
    holders.reports = &running.portalReports;
    holders.channelList = &g_channelList;
    holders.assetStore = &g_assetStore;
    holders.bundleStore = &g_bundleStore;
    holders.fallbackTrackStore = &g_fallbackTrackStore;
    holders.triggerEngine = &g_triggerEngine;
    holders.firmwareUpdater = &g_firmwareUpdater;
    holders.settingsQueue = &g_settingsQueue;
    return Services(holders);
}

/// The status the reporter cannot find by itself.
void seedStatus(StatusReporter& status, PlayerControl& player, const std::string& portalUrl) {
    const Channel channel = player.getCurrentChannel();
    status.setMainStream(channel.mainUrl);
    status.setFallbackStream(channel.fallbackUrl);
    status.setPriorityStream(player.getPriorityUrl());
    status.setFirmwareVersion(g_device->getSystemVersion());
    status.setPortalUrl(portalUrl);
    status.setMacAddress(g_device->getMacAddress());
}

/// The per-second work of the loop.
void everySecond(Running& running) {
    running.status->update();
    running.player->updateStatus();
    g_logManager->dumpLoggerNames();
}

/// After a failed start-up: what runs threads goes before `running` does.
void abandonStartUp(Running& running) {
    // Its actions use the player and the stores.
    g_triggerEngine.reset();
    running.localApi.reset();
    destroyPlayerControl();
    if (running.status) {
        running.status->stop();
    }
    running.portalReports.reset();
    g_portalApi.reset();
    g_assetStore.reset();
    g_fallbackTrackStore.reset();
}

/// What start-up's steps share once the log exists.
struct StartUp {
    Running& running;
    Poco::Logger& log;
    const Services services;
    const vela::FrameFormat outputFormat;
    std::string portalUrl;
};

void initializeLibraries(StartUp& start) {
    Poco::Logger& log = start.log;
    poco_information(log, "loading default thread pool (0 ~ 3 threads)...");
    g_defaultExecutor = std::make_shared<vela::ScheduledExecutor>(0, 3, "default");
    poco_information(log, "initializing TLS lib...");
    Poco::Net::initializeSSL();
    setDefaultClientContext();
    poco_information(log, "initializing vela (core) lib....");
    vela::initializeCoreLib();
    poco_information(log, "initializing vela (audio) lib...");
    vela::initializeAudioLib();
    poco_information(log, "loading proxy configuration...");
    applyProxyConfiguration(log);
    ensureConfigurationFolder(log);
}

void openOutput(StartUp& start) {
    Running& running = start.running;
    running.alsaSink = std::make_shared<vela::AlsaSink>(g_options.alsaName, start.outputFormat, 0, 0);
    poco_information_f2(start.log, "opened alsa: device='%s' format=%s", g_options.alsaName,
                        start.outputFormat.toString());
    running.outputSink = running.alsaSink;
    std::optional<RtpForwarder> forwarder =
        loadRtpForwarder(*g_device, running.alsaSink, start.outputFormat, start.log);
    if (!forwarder) {
        throw std::runtime_error("unknown RTP forwarding audio format");
    }
    running.rtpForwarder = *forwarder;
    if (running.rtpForwarder.replicator) {
        running.outputSink = running.rtpForwarder.replicator;
    }
}

void checkPortalIdentity(StartUp& start) {
    poco_information_f1(start.log, "device mac address (eth0): %s", g_device->getMacAddress());
    start.portalUrl = g_device->getPortalUrl();
    poco_information(start.log, "creating portal connection and API handlers...");
    if (const std::string missing = missingClientCertificates(start.portalUrl, start.log); !missing.empty()) {
        throw std::runtime_error(missing);
    }
}

void createPortalAndPlayer(StartUp& start) {
    Running& running = start.running;
    createPortalConnection(start.portalUrl, start.services, running, start.log);
    g_storage = std::make_shared<Storage>(Storage{g_device->getDataDir(), kDownloadReserveBytes});
    running.status->setStorageRecord(g_storage);
    running.player = createPlayerControl(
        running.outputSink, start.outputFormat,
        PlayerLinks{*g_device, running.portalReports.get(), running.status, g_storage, g_defaultExecutor});
}

void loadStores(StartUp& start) {
    g_channelList = std::make_unique<ChannelList>(g_device->getDataDir());
    g_channelList->reloadFromPersistency();
    g_assetStore = createLocalAssetManager(*g_device, g_storage);
    g_assetStore->reload();
    g_bundleStore = std::make_unique<AssetBundleManager>(g_device->getDataDir() + "/conf", *g_assetStore);
    g_bundleStore->reload();
    g_fallbackTrackStore = std::make_unique<FallbackTrackManager>(*g_device, g_storage);
    g_fallbackTrackStore->reload();
    poco_information(start.log, "loading the trigger engine...");
    g_triggerEngine = std::make_unique<TriggerEngine>(g_device->getDataDir(), ActionFactory::maker(start.services));
    g_triggerEngine->reloadFromPersistency();
    g_firmwareUpdater = g_device->createFirmwareUpdater();
    // An image announced this soon after the first start of a boot installs at once.
    g_firmwareUpdater->setCheckDelay(timings::seconds(Timing::firmwareInitialWindow));
    g_firmwareUpdater->setUpdateWindow(4, 0, 5, 0);
    g_firmwareUpdater->setDownloadReserve(g_storage->reserve);
    g_settingsQueue = std::make_unique<SettingsQueue>(
        [services = start.services]() -> vela::ScheduledExecutor& { return services.executor(); });
}

void goLive(StartUp& start) {
    Running& running = start.running;
    if (running.portalConnection) {
        running.portalConnection->connect();
    }
    g_portalApi->setReady(true);
    seedStatus(*running.status, *running.player, start.portalUrl);
    running.localApi =
        std::make_unique<LocalApiServer>(start.services, static_cast<std::uint16_t>(g_options.localApiPort));
    everySecond(running);
}

/// Start-up once the log exists, in this order. A stop signal ends it before
/// its next step: a player that is being stopped need not open the sound
/// card, its stores and the portal first, and the stop's bound runs from the
/// signal.
void (*const kStartUpSteps[])(StartUp&) = {
    initializeLibraries, openOutput, checkPortalIdentity, createPortalAndPlayer, loadStores, goLive,
};

/// Start-up up to the loop. Returns the exit status when start-up ends the
/// process after saying why; throws when it fails otherwise, for main to say
/// "start-up failed: ..."; sets `log` once the logger exists.
std::optional<int> startUp(int argc, char** argv, Running& running, Poco::Logger*& log) {
    // A reader that closed standard output or error costs what was written
    // there, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    installStopSignalHandlers();
    armStopBackstop();
    // A stop signal held since the program was loaded arrives here.
    releaseStopSignals();
    // Before the device exists: a refused list leaves nothing under the root.
    const std::optional<std::vector<timings::Entry>> timingOverrides = applyTimingsFromEnvironment();
    if (!timingOverrides) {
        return 1;
    }
    // "--help" answers whatever the root.
    if (!g_options.parse(argc, argv)) {
        printUsage(ConsoleStream::standardError());
        return 1;
    }
    // The device makes its runtime folder: on a mistyped root it would
    // start a tree there and fail later on a file it cannot name well.
    const char* root = std::getenv("SONARC_ROOT");
    std::error_code error;
    if (root != nullptr && *root != '\0' && !std::filesystem::is_directory(root, error)) {
        const char* what = std::filesystem::exists(root, error) ? "is not a folder" : "does not exist";
        sayOnStandardError(std::string("start-up failed: the device root '") + root + "' (SONARC_ROOT) " + what);
        return 1;
    }
    g_device = createDevice();
    if (g_options.machine != 0) {
        g_device->machineModel = static_cast<MachineModel>(g_options.machine);
    }
    // Before the first write to the device: two instances would both drive
    // its LEDs, files and portal identity.
    if (!lockRuntimeDirForLife(g_device->getRuntimeDir())) {
        sayOnStandardError("another sonarc is running on this device");
        return 1;
    }
    g_device->setStatusLed(true, false);
    if (!g_options.load()) {
        complainAboutProperties(g_options.cfgFile);
        return 1;
    }
    sayOnStandardError("Hello, this is sonarc starting...");
    sayOnStandardError("Config file: " + g_options.cfgFile);
    sayOnStandardError("Alsa Out: " + g_options.alsaName + " " + std::to_string(g_options.sampleRate) + " kHz");
    // Also here, not only in the log: a misspelt key falls back to a default
    // that may make the start fail further on.
    for (const std::string& key : g_options.unknownKeys) {
        sayOnStandardError("unknown key in the properties file, ignored: '" + vela::quotedText(key) + "'");
    }
    vela::ConsoleWriter::standardOutput().print("creating default channel...");

    log = &setUpLogging();
    g_stopLog = log;
    g_logManager = std::make_unique<LoggerManager>(g_device->getRuntimeDir());
    poco_notice(*log, Poco::format(kBanner, g_device->getSystemVersion()));
    if (!timingOverrides->empty()) {
        poco_warning(*log, "Test timings in force (SONARC_TIMINGS): " + timings::describe(*timingOverrides));
    }
    for (const std::string& key : g_options.unknownKeys) {
        poco_warning_f1(*log, "unknown key in the properties file, ignored: '%s'", vela::quotedText(key));
    }

    StartUp start{running, *log, servicesOf(running),
                  vela::FrameFormat(vela::ChannelLayout::STEREO, vela::SampleFormat::S16I,
                                    static_cast<int>(g_options.sampleRate)),
                  ""};
    for (void (*const step)(StartUp&) : kStartUpSteps) {
        if (stopRequested()) {
            poco_notice(*log, "stop signal during start-up: start-up abandoned");
            g_device->setStatusLed(false, false);
            return 0;
        }
        step(start);
    }
    return std::nullopt;
}

/// Queues a firmware check unless the previous one is still queued or running.
void queueFirmwareCheck() {
    if (g_firmwareCheckQueued.exchange(true)) {
        return;
    }
    FwUpdater* updater = g_firmwareUpdater.get();
    try {
        g_defaultExecutor->enqueue(
            [updater] {
                updater->checkForUpdate();
                g_firmwareCheckQueued = false;
            },
            "firmware-check");
    } catch (const std::exception&) {
        g_firmwareCheckQueued = false;
    }
}

void runMainLoop(Running& running) {
    const Clock::time_point start = Clock::now();
    PeriodicDeadline second(std::chrono::seconds(1), start);
    // The reports and the firmware check are queued: none holds the loop.
    PeriodicDeadline minute(timings::get(Timing::statusPeriod), start);
    PeriodicDeadline tenMinutes(timings::get(Timing::statusTenMinutePeriod), start);
    PeriodicDeadline hour(timings::get(Timing::statusHourPeriod), start);
    PeriodicDeadline firmwareCheck(timings::get(Timing::firmwareCheckPeriod), start);
    while (!stopRequested()) {
        const Clock::time_point now = Clock::now();
        if (second.due(now)) {
            everySecond(running);
        }
        if (minute.due(now)) {
            running.status->sendReport(1);
            // What a minute's transient work freed in the middle of the heap
            // goes back to the system; the allocator keeps it otherwise.
            ::malloc_trim(0);
        }
        if (tenMinutes.due(now)) {
            running.status->sendReport(2);
        }
        if (hour.due(now)) {
            running.status->sendReport(3);
        }
        if (firmwareCheck.due(now)) {
            queueFirmwareCheck();
        }
        running.player->tick();
        waitForStop(Clock::now() + std::chrono::seconds(1));
    }
}

void shutDown(Poco::Logger& log, Running& running) {
    poco_information(log, "shutting down...");
    // No setting starts any more; the script of one still running gets its
    // share of the stop's bound.
    if (const std::size_t dropped = g_settingsQueue->stop(Clock::now() + kSettingsScriptStopShare); dropped > 0) {
        poco_notice_f1(log, "stopping: %z queued settings dropped", dropped);
    }
    g_device->setStatusLed(false, false);
    poco_information(log, "shutting down API...");
    g_portalApi->setReady(false);
    poco_information(log, "clearing triggers...");
    g_triggerEngine.reset();
    running.status->stop();
    // A download or an upload must not hold the executor's join below.
    g_firmwareUpdater->cancel();
    stopDiagnosticsUploads();
    if (running.rtpForwarder.endpoint) {
        running.rtpForwarder.endpoint->flush();
    }
    // Its handlers use the player control and the list, which go next.
    if (!running.localApi->stop()) {
        poco_warning(log, "local API requests still running after 1 s");
    }
    poco_information(log, "shutting down player control...");
    // The volume ramp (2 s) runs side by side with the sources' own fade-out
    // as the player control goes: the stop's waits must add up to no more
    // than its bound.
    running.player->setVolume(0, false);
    destroyPlayerControl();
    running.portalReports.reset();
    g_portalApi.reset();
    // Their downloads must end while the network library is whole.
    g_assetStore.reset();
    g_fallbackTrackStore.reset();
    g_channelList.reset();
    running.portalConnection.reset();
    g_defaultExecutor.reset();
    vela::Executors::shutdown();
    poco_information(log, "player is shut down");
}

/// Whatever way main returns, what is queued for the console is written
/// first, within one bound for both outputs.
struct ConsoleFlushAtReturn {
    ~ConsoleFlushAtReturn() { flushConsoles(Clock::now() + vela::ConsoleWriter::kFlushGrace); }
};

} // namespace

// Before the libraries' constructors, which take most of the time between
// the program's start and main: a stop signal meanwhile then waits for the
// handlers instead of ending the process by its default action.
[[gnu::section(".preinit_array"), gnu::used]] static void (*holdStopSignalsAtLoad)(int, char**, char**) =
    [](int, char**, char**) { holdStopSignals(); };

int main(int argc, char** argv) {
    // Short-lived threads each land in an arena of their own and every arena
    // keeps its highest size: held memory crept up for hours. glibc settles
    // the limit as threads make their arenas, so this comes before any thread.
    const bool arenasCapped = ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
    ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    const ConsoleFlushAtReturn flushAtReturn;
    Running running;
    Poco::Logger* log = nullptr;
    std::optional<int> ended;
    try {
        ended = startUp(argc, argv, running, log);
    } catch (const std::exception& e) {
        const std::string text = exceptionText(e);
        sayOnStandardError("start-up failed: " + text);
        if (log != nullptr) {
            poco_fatal(*log, "start-up failed: " + text);
        }
        ended = 1;
    }
    if (ended) {
        // The API's tasks use the connection, which goes with `running`.
        abandonStartUp(running);
        // The logger may go with the statics: the backstop writes to standard error from here.
        g_stopLog = nullptr;
        return *ended;
    }
    if (!arenasCapped) {
        poco_warning_f1(*log, "could not limit malloc arenas to %d", kMallocArenas);
    }
    runMainLoop(running);
    shutDown(*log, running);
    g_stopLog = nullptr;
    Poco::Logger::destroy(Poco::Logger::ROOT);
    return 0;
}
