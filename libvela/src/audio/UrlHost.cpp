/*
 * Decides whether a host string is an address literal or a plain name, and whether it is IPv6;
 * both checks first reject any byte outside letters, digits, "-", "." and ":".
 */
#include "audio/UrlHost.h"

#include <Poco/Net/IPAddress.h>

#include <algorithm>

namespace vela {

namespace {

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

} // namespace

bool isPlainHost(const std::string& host) {
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return isNameCharacter(c) || c == ':'; })) {
        return false;
    }
    Poco::Net::IPAddress address;
    // A colon passes only within a parsed address: "::1" is accepted, "host:80" is not.
    return Poco::Net::IPAddress::tryParse(host, address) || std::all_of(host.begin(), host.end(), isNameCharacter);
}

bool isIpv6Literal(const std::string& host) {
    Poco::Net::IPAddress address;
    return isPlainHost(host) && Poco::Net::IPAddress::tryParse(host, address) &&
           address.family() == Poco::Net::AddressFamily::IPv6;
}

} // namespace vela
