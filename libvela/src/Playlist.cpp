#include "Playlist.h"

#include "ObjectBase.h"

#include <Poco/Format.h>
#include <Poco/URI.h>

#include <algorithm>
#include <random>

namespace vela {

class Playlist::Impl : public ObjectBase {
public:
    Impl() : ObjectBase("playlist") {}

    std::vector<Poco::URI> entries;
};

Playlist::Playlist() : impl(std::make_unique<Impl>()) {}

Playlist::Playlist(const Playlist& other) : impl(std::make_unique<Impl>()) {
    impl->entries = other.impl->entries;
}

Playlist& Playlist::operator=(const Playlist& other) {
    if (this != &other) {
        impl->entries = other.impl->entries;
    }
    return *this;
}

Playlist::~Playlist() = default;

void Playlist::clear() {
    impl->entries.clear();
}

bool Playlist::empty() const {
    return impl->entries.empty();
}

int Playlist::size() const {
    return static_cast<int>(impl->entries.size());
}

Poco::URI Playlist::getEntry(int index) const {
    if (index < 0 || index >= size()) {
        return Poco::URI();
    }
    return impl->entries[static_cast<std::size_t>(index)];
}

std::vector<Poco::URI> Playlist::getAllEntries() const {
    return impl->entries;
}

void Playlist::addEntry(const Poco::URI& entry) {
    impl->entries.push_back(entry);
}

bool Playlist::contains(const std::string& path) const {
    return std::any_of(impl->entries.begin(), impl->entries.end(),
                       [&path](const Poco::URI& entry) { return entry.getPath() == path; });
}

void Playlist::forEach(const std::function<void(const Poco::URI&)>& fn) const {
    for (const auto& entry : impl->entries) {
        fn(entry);
    }
}

Poco::URI Playlist::getRandomEntry() const {
    if (impl->entries.empty()) {
        return Poco::URI();
    }
    if (impl->entries.size() == 1) {
        return impl->entries.front();
    }
    std::random_device device("default");
    std::uniform_int_distribution<int> pick(0, size() - 1);
    return impl->entries[static_cast<std::size_t>(pick(device))];
}

void Playlist::shuffle() {
    std::random_device device("default");
    std::mt19937 engine(device());
    std::shuffle(impl->entries.begin(), impl->entries.end(), engine);
}

std::string Playlist::toString() const {
    std::string text;
    int index = 0;
    for (const auto& entry : impl->entries) {
        text += Poco::format("  %02d: %s\n", index++, entry.toString());
    }
    return text;
}

bool Playlist::operator==(const Playlist& other) const {
    return impl->entries == other.impl->entries;
}

} // namespace vela
