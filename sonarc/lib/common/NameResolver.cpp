/*
 * Runs a host lookup on the caller's lookup object and turns a Poco exception into a log line and
 * an empty list; exceptions of other types pass through to the caller.
 */
#include "common/NameResolver.h"

#include "QuotedText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

std::vector<Poco::Net::IPAddress> NameResolver::resolve(const std::string& host, vela::NameLookup& lookup,
                                                        vela::NameLookup::Clock::time_point deadline) {
    try {
        return lookup.resolve(host, deadline);
    } catch (const Poco::Exception& e) {
        poco_error_f3(Poco::Logger::get("net"), "failed to resolve '%s': code=%d msg='%s'", vela::quotedText(host),
                      e.code(), vela::quotedText(e.displayText()));
        return {};
    }
}
