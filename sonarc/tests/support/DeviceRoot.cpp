/*
 * Builds a small device file system inside a temporary directory, with shell scripts in place of
 * the device's programs. The constructor lays out folders, board files, configuration packages and
 * properties; device paths are then mapped below the root by putting the directory in front. The
 * install methods generate scripts that append to log files in the root, and methods such as
 * runs() and effects() read those logs back. UseDeviceRoot points the process environment at one
 * root for as long as it lives.
 */
#include "DeviceRoot.h"
#include "TestText.h"

#include "PeerProcess.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace sonarc::test {

using vela::test::linesOf;

namespace {

// Paths inside the root. The scripts write the runs log when they start, and slow services write
// the effects log when they get to their end.
const char* const CALL_LOG = "/platform-calls.log";
const char* const RUNS_LOG = "/stand-in-runs.log";
const char* const EFFECTS_LOG = "/service-effects.log";

const char* const APPLICATION_PACKAGE = "config settings 'main_config'\n"
                                        "\toption playback_url ''\n"
                                        "\n"
                                        "config settings 'audio'\n";

const char* const PROXY_PACKAGE = "config proxy 'http'\n"
                                  "\toption enable 'false'\n"
                                  "\toption host ''\n"
                                  "\toption port '0'\n"
                                  "\n"
                                  "config proxy 'general'\n"
                                  "\toption no_proxy ''\n";

const char* const SONARC_PACKAGE = "config forwarder 'rtp_out'\n"
                                   "\toption enable 'false'\n"
                                   "\toption url 'rtp://127.0.0.1:5004'\n"
                                   "\toption audio_format 'PCM16BE'\n";

// The web interface, the time zone and the IP announcement: the parameters
// the portal sets can only be stored where the device has their packages.
const char* const HTTPD_PACKAGE = "config webserver 'webserver'\n"
                                  "\toption disabled 'false'\n";
const char* const TIMEZONE_PACKAGE = "config zone 'config'\n"
                                     "\toption value 'UTC'\n";
const char* const CHIME_IP_PACKAGE = "config general 'general'\n"
                                     "\toption enabled 'false'\n";

// Plain files standing in for the board's sysfs entries, with their first content.
const std::map<std::string, std::string> BOARD_FILES = {
    {"/sys/class/leds/korvel:led1:red/brightness", "0\n"},
    {"/sys/class/leds/korvel:led1:green/brightness", "0\n"},
    {"/sys/class/leds/korvel:led1:green/trigger", "none\n"},
    {"/sys/class/leds/korvel:led2:red/brightness", "0\n"},
    {"/sys/class/leds/korvel:led2:green/brightness", "0\n"},
    {"/sys/class/leds/korvel:led2:green/trigger", "none\n"},
    {"/sys/class/gpio/gpio17/value", "0\n"},
    {"/sys/class/gpio/gpio14/value", "0\n"},
    {"/sys/devices/virtual/thermal/thermal_zone0/temp", "45123\n"},
    {"/korvel/info/VERSION", "6.2.1\n"},
};

// Device paths with their leading slash, which the constructor strips.
const char* const FOLDERS[] = {
    "/etc/config", "/etc/init.d", "/mnt/data",       "/mnt/shadow", "/var/log", "/tmp",
    "/usr/bin",    "/usr/sbin",   "/usr/local/sbin", "/bin",        "/sbin",
};

// Keeps an unset variable apart from one set to an empty text, and copies the value because a
// later setenv may invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

} // namespace

DeviceRoot::DeviceRoot()
    : properties{
          {"application.logger.default_priority", "INFORMATION"},
          {"application.logger.max_size", "1024"},
          {"application.logger.num_rotations", "3"},
          {"application.logger.compress", "false"},
          {"alsa_out.name", "null"},
          {"alsa_out.sample_rate", "48000"},
          // Tests run in parallel: each root gets its own port for the local API.
          {"application.local_api.port", std::to_string(vela::test::freePort())},
      } {
    for (const char* folder : FOLDERS) {
        // `+ 1` skips the leading slash, which makes the path relative to the test directory.
        dir.makeDirectory(folder + 1);
    }
    for (const auto& [devicePath, content] : BOARD_FILES) {
        writeFile(devicePath, content);
    }
    writeUciPackage("application", APPLICATION_PACKAGE);
    writeUciPackage("proxy_config", PROXY_PACKAGE);
    writeUciPackage("sonarc", SONARC_PACKAGE);
    writeUciPackage("httpd", HTTPD_PACKAGE);
    writeUciPackage("timezone", TIMEZONE_PACKAGE);
    writeUciPackage("chime_ip", CHIME_IP_PACKAGE);
    // In place from the start, so that a run of either init script succeeds or fails as a script
    // and shows up in runs().
    installStandIn("/etc/init.d/lighttpd");
    installStandIn("/etc/init.d/timezone-handler");
    writeProperties();
}

// Plain joining, so the device path must begin with a slash: "/etc/config" ends up directly below
// the root.
std::string DeviceRoot::file(const std::string& devicePath) const {
    return path() + devicePath;
}

std::string DeviceRoot::rootVariable() const {
    return "SONARC_ROOT=" + path();
}

// Read from the properties, so a port changed with setProperty() is followed. Once the property
// has been removed, at() throws.
std::uint16_t DeviceRoot::localApiPort() const {
    return static_cast<std::uint16_t>(std::stoi(properties.at("application.local_api.port")));
}

std::string DeviceRoot::propertiesFile() const {
    return file("/etc/sonarc.properties");
}

// Creates missing parent folders and replaces any earlier content. The mode is set with chmod
// after writing, so the umask does not cut it down.
void DeviceRoot::writeFile(const std::string& devicePath, const std::string& content, unsigned mode) const {
    const std::string target = file(devicePath);
    Poco::File(Poco::Path(target).parent()).createDirectories();
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the check because buffered data may fail to reach the disk only at this point.
    out.close();
    if (!out || ::chmod(target.c_str(), mode) != 0) {
        throw std::runtime_error("cannot write " + target);
    }
}

// A missing file reads as empty, so a log that no script has written yet is not an error.
std::string DeviceRoot::readFile(const std::string& devicePath) const {
    std::ifstream in(file(devicePath), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool DeviceRoot::exists(const std::string& devicePath) const {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts even when its target does not
    // exist.
    return ::lstat(file(devicePath).c_str(), &st) == 0;
}

// Takes whole folders too. An absent path is left alone, since Poco's remove() throws for it.
void DeviceRoot::remove(const std::string& devicePath) const {
    Poco::File target(file(devicePath));
    if (target.exists()) {
        target.remove(true);
    }
}

// No value removes the key, which is different from setting it to an empty text. The file is
// rewritten at once to match the map.
void DeviceRoot::setProperty(const std::string& key, const std::optional<std::string>& value) {
    if (value) {
        properties[key] = *value;
    } else {
        properties.erase(key);
    }
    writeProperties();
}

void DeviceRoot::writeProperties() const {
    std::string text;
    for (const auto& [key, value] : properties) {
        text += key + "=" + value + "\n";
    }
    writeFile("/etc/sonarc.properties", text);
}

void DeviceRoot::writeUciPackage(const std::string& name, const std::string& text) const {
    writeFile("/etc/config/" + name, text);
}

// Returns the text between the quotes of the first option with this name, whatever section it is
// in. For audio_format in the sonarc package the key is "option audio_format '", the value starts
// right behind it and ends before the next quote: PCM16BE. An absent option and an empty one both
// give "".
std::string DeviceRoot::uciOption(const std::string& name, const std::string& option) const {
    const std::string text = readFile("/etc/config/" + name);
    const std::string key = "option " + option + " '";
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const auto begin = at + key.size();
    return text.substr(begin, text.find('\'', begin) - begin);
}

std::vector<std::string> DeviceRoot::calls() const {
    return linesOf(readFile(CALL_LOG));
}

void DeviceRoot::clearCalls() const {
    remove(CALL_LOG);
}

std::vector<std::string> DeviceRoot::runs() const {
    return linesOf(readFile(RUNS_LOG));
}

// The run is logged before the body starts, so it counts even if the body hangs or exits early. A
// call of /sbin/x with the arguments "a b" and "c" is logged as "/sbin/x [a b] [c]". The body may
// use $line and must end with a newline, as the exit line is attached directly to it.
void DeviceRoot::installScript(const std::string& devicePath, const std::string& body, int exitStatus) const {
    // One write per run: stand-ins launched together must not interleave their lines.
    const std::string script = "#!/bin/sh\n"
                               "line='" +
                               devicePath +
                               "'; for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                               "printf '%s\\n' \"$line\" >> '" +
                               file(RUNS_LOG) + "'\n" + body + "exit " + std::to_string(exitStatus) + "\n";
    writeFile(devicePath, script, 0755);
}

void DeviceRoot::installStandIn(const std::string& devicePath, int exitStatus) const {
    installScript(devicePath, "", exitStatus);
}

void DeviceRoot::installWifiTool(WifiOutput output, int exitStatus) const {
    std::string body;
    switch (output) {
    case WifiOutput::JSON:
        // The second argument of the call is echoed back as the interface name.
        body = "printf '{\"interface\":\"%s\",\"ssid\":\"bench\",\"signal\":-52}\\n' \"$2\"\n";
        break;
    case WifiOutput::GARBAGE:
        body = "echo 'wlan0: no such device, or is it?'\n";
        break;
    case WifiOutput::HUGE:
        // Well-formed JSON, but with 102400 letters in one value, for callers that limit how much
        // output they read.
        body = "printf '{\"pad\":\"'; head -c 102400 /dev/zero | tr '\\000' x; printf '\"}\\n'\n";
        break;
    case WifiOutput::SLEEP:
        body = "sleep 30\n";
        break;
    case WifiOutput::FILE:
        // The file is read at each run, so its content can change without a new install. Without
        // the file nothing is printed.
        body = "cat '" + file("/wifi-status.json") + "' 2>/dev/null\n";
        break;
    }
    installScript("/usr/bin/korvel-wifi-status", body, exitStatus);
}

void DeviceRoot::installDiagnostics(bool makesArchive, int exitStatus) const {
    std::string body = makesArchive ? "echo 'fresh archive' > '" + file("/lastlogs.tar.gz") + "'\n" : "";
    // Written last, as seconds with a fraction, so the time at which the script ended can be
    // compared with other events.
    body += "date +%s.%N > '" + file("/diagnostics.ended") + "'\n";
    installScript("/usr/local/sbin/collect-diagnostics.sh", body, exitStatus);
}

// The shell starts a long sleep in the background and waits for it. Both process ids are recorded,
// since killing the shell alone would leave the sleep running.
void DeviceRoot::installHangingScript(const std::string& devicePath) const {
    const std::string pids = file("/hung.pids");
    // Written whole by one rename, so that a reader never sees half of it.
    installScript(devicePath,
                  "sleep 600 &\n"
                  "echo \"$$ $!\" > '" +
                      pids + ".tmp' && mv '" + pids + ".tmp' '" + pids +
                      "'\n"
                      "wait\n",
                  0);
}

// The effect is logged after the sleep, so a service killed midway appears in runs() but not in
// effects(). An entry of 1.5 for "restart" becomes "restart) sleep 1.500000 ;;"; actions not in
// the map do not sleep. `printed` goes out before the sleep and must not contain a single quote.
void DeviceRoot::installSlowService(const std::string& devicePath, const std::map<std::string, double>& secondsByAction,
                                    const std::string& printed) const {
    std::string body = printed.empty() ? "" : "echo '" + printed + "'\n";
    body += "case \"$1\" in\n";
    for (const auto& [action, seconds] : secondsByAction) {
        body += "  " + action + ") sleep " + std::to_string(seconds) + " ;;\n";
    }
    body += "esac\nprintf '%s\\n' \"$line\" >> '" + file(EFFECTS_LOG) + "'\n";
    installScript(devicePath, body, 0);
}

std::vector<std::string> DeviceRoot::effects() const {
    return linesOf(readFile(EFFECTS_LOG));
}

// The shell's id comes first, then that of its sleep. The list is empty as long as the script has
// not written the file.
std::vector<int> DeviceRoot::hungPids() const {
    std::ifstream in(file("/hung.pids"));
    std::vector<int> pids;
    for (int pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// With -f as first argument the script logs the SHA-256 of the file named second, so a test can
// tell which content was installed. The sleep and exit files are looked up at each run: they delay
// the client or set its exit status, and without them it ends at once with 0.
void DeviceRoot::installUpdateClient() const {
    const std::string sleepFile = file("/update-client.sleep");
    const std::string exitFile = file("/update-client.exit");
    const std::string body = "echo \"installing $2\"\n"
                             "[ \"$1\" = -f ] && sha256sum < \"$2\" | cut -d' ' -f1 >> '" +
                             file("/update-client.log") +
                             "'\n"
                             "[ -f '" +
                             sleepFile + "' ] && sleep \"$(cat '" + sleepFile +
                             "')\"\n"
                             "[ -f '" +
                             exitFile + "' ] && exit \"$(cat '" + exitFile + "')\"\n";
    installScript("/usr/bin/pervo-update-client", body, 0);
}

// The old values are saved in the initialiser list, before the body overwrites them. The
// environment belongs to the whole process, so two roots cannot be in use side by side.
UseDeviceRoot::UseDeviceRoot(const DeviceRoot& root, const std::string& netInterface)
    : oldRoot(environmentValue("SONARC_ROOT")),
      oldInterface(environmentValue("SONARC_NET_IF")) {
    ::setenv("SONARC_ROOT", root.path().c_str(), 1);
    // An empty name leaves SONARC_NET_IF as it was instead of setting it to an empty text.
    if (!netInterface.empty()) {
        ::setenv("SONARC_NET_IF", netInterface.c_str(), 1);
    }
}

// Variables that were unset before are unset again, so nested uses unwind correctly when destroyed
// in reverse order.
UseDeviceRoot::~UseDeviceRoot() {
    restoreEnvironment("SONARC_ROOT", oldRoot);
    restoreEnvironment("SONARC_NET_IF", oldInterface);
}

} // namespace sonarc::test
