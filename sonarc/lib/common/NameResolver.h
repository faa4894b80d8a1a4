#pragma once

#include "NameLookup.h"

#include <Poco/Net/IPAddress.h>

#include <string>
#include <vector>

/// Turns a host text into the addresses to connect to. Stateless; any thread.
class NameResolver {
public:
    /// A literal address as itself, a name through the system's resolver (all
    /// its addresses, in the resolver's order) by `deadline`, on `lookup`, so
    /// that its cut ends the wait. A failed, late or cut resolution logs at
    /// ERROR and gives an empty list.
    static std::vector<Poco::Net::IPAddress> resolve(const std::string& host, vela::NameLookup& lookup,
                                                     vela::NameLookup::Clock::time_point deadline);
};
