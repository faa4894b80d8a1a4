#pragma once

#include "VelaExport.h"

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vela {

/// Turns a host into addresses without holding its caller longer than the
/// caller chooses: the system's resolver, which no signal or socket reaches,
/// runs on a thread of its own for each name, and the caller takes its
/// answer by a deadline or leaves it behind. A thread left behind ends by
/// itself when the resolver returns, touching nothing but what it shares
/// with its waiter. cut() from any thread ends the wait in progress at once
/// and refuses later lookups until withdraw(), as HttpCut does for sockets.
/// At most MAX_OUTSTANDING lookup threads run in the whole process: past
/// that a lookup fails at once instead of adding one more.
class VELA_API NameLookup {
public:
    using Clock = std::chrono::steady_clock;
    /// Asks the resolver for the addresses of a name; runs on the lookup's
    /// thread and may take as long as the resolver does. Throws
    /// Poco::Net::HostNotFoundException or Poco::Net::DNSException.
    using Resolver = std::function<std::vector<Poco::Net::IPAddress>(const std::string& name)>;

    static constexpr int MAX_OUTSTANDING = 16;

    /// `resolver` is the system's (getaddrinfo) unless given: a test seam.
    explicit NameLookup(Resolver resolver = Resolver());
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    /// The addresses of `host` in the resolver's order: a literal address at
    /// once and without a thread, a name by `deadline`. Throws
    /// Poco::TimeoutException at the deadline, Poco::IOException when cut or
    /// when MAX_OUTSTANDING lookups already run, and what the resolver
    /// throws. One caller at a time.
    std::vector<Poco::Net::IPAddress> resolve(const std::string& host, Clock::time_point deadline);

    /// Any thread; stays until withdraw().
    void cut();
    /// For the owner, once no lookup is waited for: the next one goes ahead.
    void withdraw();

    /// Lookup threads still running in the process, their waiters gone or not.
    static int outstanding();

private:
    struct VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
