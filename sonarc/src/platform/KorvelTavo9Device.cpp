/*
 * Answers questions about the board: paths, addresses, stored settings, uptime and temperature.
 * File paths go through platform.path(), so one root folder moves them all, while settings go
 * through the UCI library, which the constructor points at the same root before it is first used.
 * The system version and the start time are taken once at construction and the MAC address at its
 * first successful lookup; the other answers are worked out at each call.
 */
#include "platform/KorvelTavo9Device.h"

#include "platform/MacAddress.h"
#include "platform/RuntimeDirectory.h"

#include "Uci.h"
#include "UciCache.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/String.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/sysinfo.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const DATA_DIR = "/mnt/data";
const char* const LOG_DIR = "/var/log/";
const char* const LOCAL_TRACKS_SUBDIR = "/local-tracks";
// One file holds the portal client's certificate and its key.
const char* const CLIENT_CERTIFICATE = "/mnt/shadow/client-certificate.pem";
const char* const SYSTEM_VERSION_FILE = "/korvel/info/VERSION";
const char* const TEMPERATURE_FILE = "/sys/devices/virtual/thermal/thermal_zone0/temp";
const char* const DEFAULT_INTERFACE = "eth0";

std::string interfaceFromEnvironment() {
    // A variable set to an empty string counts as unset.
    const char* name = std::getenv("SONARC_NET_IF");
    return name && *name ? name : DEFAULT_INTERFACE;
}

/// The interface's IPv4 address as text; false when it has none or the
/// query fails. Throws InterfaceNotFoundException for an unknown interface.
bool ipv4AddressOf(const std::string& name, std::string* text) {
    ifreq request{};
    // The name must leave room for a terminating zero in the zeroed request: with Linux's 16-byte
    // field, 15 characters is the longest that passes.
    if (name.empty() || name.size() >= sizeof(request.ifr_name)) {
        throw Poco::Net::InterfaceNotFoundException(name);
    }
    name.copy(request.ifr_name, name.size());
    // The socket is only a handle for the ioctl; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int result = ::ioctl(fd, SIOCGIFADDR, &request);
    // Saved before close can change errno, since the choice between throwing and returning false
    // depends on it.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        // Only ENODEV means that the interface does not exist. Other errors, such as EADDRNOTAVAIL
        // for an interface without an IPv4 address, return false, and getIpAddress then tries the
        // full lookup.
        if (error == ENODEV) {
            throw Poco::Net::InterfaceNotFoundException(name);
        }
        return false;
    }
    char buffer[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof(buffer)) == nullptr) {
        return false;
    }
    *text = buffer;
    return true;
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string readTrimmed(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (in) {
        content << in.rdbuf();
    }
    return Poco::trim(content.str());
}

std::string configValueOr(const std::string& key, const std::string& absent) {
    // The fallback is set beforehand and the result of lookup is not checked, so this relies on
    // lookup leaving the value alone when the key is absent.
    std::string value = absent;
    vela::Uci::lookup(key, value);
    return value;
}

} // namespace

KorvelTavo9Device::KorvelTavo9Device() : KorvelTavo9Device(Platform::fromEnvironment(), interfaceFromEnvironment()) {}

KorvelTavo9Device::KorvelTavo9Device(Platform board, std::string interfaceName)
    : platform(std::move(board)),
      networkInterface(std::move(interfaceName)) {
    // Before any UCI access. The save folder is left to the library, which
    // makes it private; one made here would carry our umask.
    if (platform.hasRoot()) {
        vela::Uci::setConfigDirectory(platform.path("/etc/config"));
        vela::Uci::setSaveDirectory(platform.path("/tmp/.uci"));
    }
    vela::UciCache::init();
    systemVersion = readTrimmed(platform.path(SYSTEM_VERSION_FILE));
    // An existing folder is no error here. The virtual getRuntimeDir() called during construction
    // is this class's own, even if a derived class overrides it.
    std::filesystem::create_directories(getRuntimeDir());
    // A steady clock, so that setSystemTime() cannot make the running time jump.
    startTime = std::chrono::steady_clock::now();
}

KorvelTavo9Device::~KorvelTavo9Device() = default;

std::string KorvelTavo9Device::getSystemVersion() const {
    return systemVersion;
}

std::string KorvelTavo9Device::getLogDir() const {
    return platform.path(LOG_DIR);
}

std::string KorvelTavo9Device::getClientCertificatePath() const {
    return platform.path(CLIENT_CERTIFICATE);
}

std::string KorvelTavo9Device::getClientKeyPath() const {
    return platform.path(CLIENT_CERTIFICATE);
}

std::string KorvelTavo9Device::getMacAddress() {
    std::lock_guard<std::mutex> lock(macMutex);
    // When forName throws, the cache stays empty and the next call tries again. The lock is held
    // during the lookup, so callers arriving together wait for one result. formatMacAddress never
    // returns an empty text, so one success ends the lookups.
    if (macCache.empty()) {
        const auto found = Poco::Net::NetworkInterface::forName(networkInterface);
        macCache = formatMacAddress(found.macAddress(), networkInterface);
    }
    return macCache;
}

std::string KorvelTavo9Device::getIpAddress() const {
    // Asked every second: one ioctl on the one interface instead of reading
    // the whole interface table; only an interface without an IPv4 address
    // (its first address may be IPv6) takes the full lookup.
    std::string address;
    if (ipv4AddressOf(networkInterface, &address)) {
        return address;
    }
    // Outside the try on purpose of the result: an unknown interface throws to the caller, while a
    // known one whose address cannot be read gives an empty string.
    const auto found = Poco::Net::NetworkInterface::forName(networkInterface);
    try {
        return found.address().toString();
    } catch (const std::exception&) {
        return "";
    }
}

bool KorvelTavo9Device::setConfigValue(const std::string& key, const std::string& value, bool commit) {
    return vela::Uci::set(key, value, commit);
}

bool KorvelTavo9Device::getConfigValue(const std::string& key, std::string* value) const {
    std::string found;
    if (!vela::Uci::lookup(key, found)) {
        return false;
    }
    // The caller may pass null to ask only whether the key exists. When it does not, *value is
    // left untouched.
    if (value) {
        *value = found;
    }
    return true;
}

bool KorvelTavo9Device::clearConfigSection(const std::string& section, bool commit) {
    return vela::Uci::clearSection(section, commit);
}

std::string KorvelTavo9Device::getPortalUrl() const {
    return configValueOr("application.main_config.backend_url", "");
}

std::string KorvelTavo9Device::getPriorityUrl() const {
    return configValueOr("application.main_config.priority_url", "");
}

bool KorvelTavo9Device::getRtpOutConfig(std::string& url, std::string& audioFormat) const {
    // Both values are looked up even when the output is disabled, so false does not mean that url
    // and audioFormat are unchanged.
    vela::Uci::lookup("sonarc.rtp_out.url", url);
    vela::Uci::lookup("sonarc.rtp_out.audio_format", audioFormat);
    std::string enable;
    // Only the exact text "true" enables the output; "1", "TRUE" or a missing key gives false.
    return vela::Uci::lookup("sonarc.rtp_out.enable", enable) && enable == "true";
}

int KorvelTavo9Device::getUptime() const {
    struct sysinfo info {};
    // This is the time since the system booted, not since this process started; -1 means the query
    // failed.
    if (::sysinfo(&info) != 0) {
        return -1;
    }
    return static_cast<int>(info.uptime);
}

std::int64_t KorvelTavo9Device::getRunningTime() const {
    const auto elapsed = std::chrono::steady_clock::now() - startTime;
    // Whole seconds, rounded down: 1999999999 ns gives 1.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000;
}

double KorvelTavo9Device::getTemperature() const {
    std::ifstream in(platform.path(TEMPERATURE_FILE));
    double milliCelsius = 0.0;
    // The file holds thousandths of a degree, so 45500 becomes 45.5. A missing or unreadable file
    // gives 0.0, which callers cannot tell from a real reading of zero.
    if (!(in >> milliCelsius)) {
        return 0.0;
    }
    return milliCelsius / 1000.0;
}

std::string KorvelTavo9Device::getLocalTracksDir() const {
    return getRuntimeDir() + LOCAL_TRACKS_SUBDIR;
}

std::string KorvelTavo9Device::getDataDir() const {
    return platform.path(DATA_DIR);
}

std::string KorvelTavo9Device::getRuntimeDir() const {
    return platform.path(RUNTIME_DIRECTORY);
}

std::string KorvelTavo9Device::getMachineModelName() const {
    switch (machineModel) {
    case KX1:
        return "KX1";
    case KX2:
        return "KX2";
    case KX3:
        return "KX3";
    }
    // Reached only when machineModel holds a value outside the cases above.
    return "";
}
