#pragma once

#include "VelaExport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class URI;
}

namespace vela {

/// Ordered list of playable entries (duplicates and empty URIs allowed).
/// A value type: every copy has its own entries and its own private part
/// (with its own object name); copies share the entries' storage until one
/// of them changes, so a copy of a long list is cheap. No lock: it may be
/// read from several threads at once but must not change while another
/// thread uses it.
class VELA_API Playlist {
public:
    Playlist();
    Playlist(const Playlist& other);
    /// Copies the entries; this object's private part and name stay.
    Playlist& operator=(const Playlist& other);
    ~Playlist();

    void clear();
    bool empty() const;
    int size() const;

    /// Copy of the entry at `index` (0-based); an empty URI for an index
    /// below 0 or not below size(). Never throws.
    Poco::URI getEntry(int index) const;
    std::vector<Poco::URI> getAllEntries() const;
    void addEntry(const Poco::URI& entry);

    /// Whether the path of some entry equals `path` byte for byte (scheme,
    /// host, query and fragment ignored).
    bool contains(const std::string& path) const;

    /// Calls `fn` for each entry in order (the URI it is given lives until
    /// the next call); an empty `fn` throws std::bad_function_call when there
    /// is at least one entry.
    void forEach(const std::function<void(const Poco::URI&)>& fn) const;

    /// A uniformly chosen entry; an empty URI when there is none.
    Poco::URI getRandomEntry() const;
    /// Permutes the entries uniformly, with a freshly seeded engine per call.
    void shuffle();

    /// One line "  NN: <uri>\n" per entry, numbered from 00.
    std::string toString() const;

    bool operator==(const Playlist& other) const;

private:
    class VELA_LOCAL Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vela
