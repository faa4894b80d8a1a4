#pragma once

#include "PeerProcess.h"
#include "TestDirectory.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sonarc::test {

/// dns_stub.py on a loopback address of its own, and a resolv.conf naming it
/// that waits `answerWait` for an answer and asks once. A program started
/// behind wrapper() has that file as its /etc/resolv.conf (in a mount
/// namespace of its own; root only), so every name outside /etc/hosts is
/// looked up at the stub. Its log goes to `dir`/dns-stub.log.
class DnsStub {
public:
    /// `names`: "NAME@DELAY=ADDRESS,...", as the script takes them.
    DnsStub(const vela::test::TestDirectory& dir, const std::vector<std::string>& names,
            std::chrono::seconds answerWait = std::chrono::seconds(30));

    /// Whether this process may give a child a mount namespace of its own
    /// (root); "" when it may, else why not.
    static std::string unavailable();

    /// Arguments for /usr/bin/env, after its variables and before the
    /// program: the program runs with the stub as its name server.
    std::vector<std::string> wrapper() const;
    /// Whether the stub has been asked for `name`.
    bool asked(const std::string& name) const;
    std::string log() const { return process->log(); }

private:
    std::string resolvConf;
    std::unique_ptr<vela::test::PeerProcess> process;
};

} // namespace sonarc::test
