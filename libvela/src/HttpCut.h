#pragma once

#include "NameLookup.h"
#include "VelaExport.h"

#include <mutex>

namespace vela {

/// Cuts an HTTP exchange that another thread runs: that thread names here
/// the socket it waits on (from before its connect), and cut() shuts it
/// down, so that a connect or read in progress ends at once, and makes every
/// later step of the exchange throw. Only a descriptor of its own (a
/// duplicate, so that a socket the session closes meanwhile is never mistaken
/// for another) crosses threads: the network library's objects stay with the
/// exchange's thread. A cut also ends the exchange's name lookup (lookup()).
class VELA_API HttpCut {
public:
    HttpCut() = default;
    ~HttpCut();
    HttpCut(const HttpCut&) = delete;
    HttpCut& operator=(const HttpCut&) = delete;

    /// Any thread; stays until withdraw().
    void cut();
    /// For the owner, once no exchange runs: the next one goes ahead.
    void withdraw();
    bool isCut() const;

    /// The exchange's thread, while `fd` is open: the socket a cut shuts
    /// down. Throws Poco::IOException when cut already.
    void use(int fd);
    /// The exchange's thread: forgets the socket named last.
    void release();
    /// Throws Poco::IOException when cut.
    void check() const;
    /// Where the exchange's thread looks up its names.
    NameLookup& lookup() { return names; }

private:
    NameLookup names;
    mutable std::mutex mutex;
    bool done = false; // Protected by mutex
    int socket = -1;   // Protected by mutex; our duplicate
};

} // namespace vela
