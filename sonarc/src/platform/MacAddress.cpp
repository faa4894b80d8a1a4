/*
 * Formats the first six bytes of a hardware address as text and warns when there are fewer.
 */
#include "platform/MacAddress.h"

#include "platform/DeviceLog.h"

#include <Poco/Format.h>

#include <cstddef>
#include <cstdio>

std::string formatMacAddress(const std::vector<unsigned char>& bytes, const std::string& interfaceName) {
    constexpr std::size_t MAC_BYTES = 6;
    if (bytes.size() < MAC_BYTES) {
        DEVICE_LOG_WARNING(Poco::format("interface %s has a %z-byte hardware address", interfaceName, bytes.size()));
    }
    // Zeroed so that missing bytes print as 00: de ad gives de:ad:00:00:00:00.
    unsigned char mac[MAC_BYTES] = {};
    for (std::size_t i = 0; i < MAC_BYTES && i < bytes.size(); ++i) {
        mac[i] = bytes[i];
    }
    // The literal's size includes the terminating zero, 18 bytes in all.
    char text[sizeof "xx:xx:xx:xx:xx:xx"];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}
