#include "common/NameResolver.h"

#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>

std::vector<Poco::Net::IPAddress> NameResolver::resolve(const std::string& host) {
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) {
        return {literal};
    }
    try {
        const Poco::Net::HostEntry entry = Poco::Net::DNS::resolve(host);
        const Poco::Net::HostEntry::AddressList& addresses = entry.addresses();
        return {addresses.begin(), addresses.end()};
    } catch (const Poco::Exception& e) {
        poco_error_f3(Poco::Logger::get("net"), "failed to resolve '%s': code=%d msg='%s'", vela::quotedText(host),
                      e.code(), vela::quotedText(e.displayText()));
        return {};
    }
}
