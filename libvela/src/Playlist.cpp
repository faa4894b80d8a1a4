/*
 * Keeps a playlist as packed URIs in append-only blocks plus a vector of pointers that gives their
 * order, and unpacks entries when they are read. Copying a playlist shares both and clears the
 * ownership flags on both sides; a later change first detaches what it touches. Appending needs
 * its own blocks and order, while shuffling needs only its own order. Because the order points
 * into the blocks, replacing the blocks means rebuilding the order too.
 */
#include "Playlist.h"

#include "ObjectBase.h"
#include "PackedUri.h"

#include <Poco/Format.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace vela {

namespace {

/// Packed entries (PackedUri.h) in blocks that never move, so an entry's
/// address stays valid while more are added. Blocks grow from small, so a
/// playlist of two entries stays small too.
class EntryBlocks {
public:
    // Starts a new block when the entry doesn't fit, leaving the old block's tail unused. Block
    // sizes go 256, 512, 1024 and so on up to 65536 bytes; an entry larger than the next size gets
    // a block of exactly its own length.
    const char* add(const std::string& packed) {
        if (packed.size() > left) {
            const std::size_t bytes = std::max(nextBlockBytes, packed.size());
            blocks.push_back(std::make_unique<char[]>(bytes));
            free = blocks.back().get();
            left = bytes;
            nextBlockBytes = std::min(nextBlockBytes * 2, kLargestBlockBytes);
        }
        char* at = free;
        std::copy(packed.begin(), packed.end(), at);
        free += packed.size();
        left -= packed.size();
        return at;
    }

private:
    static constexpr std::size_t kLargestBlockBytes = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* free = nullptr;
    std::size_t left = 0;
    std::size_t nextBlockBytes = 256;
};

} // namespace

// Copies share the packed entries and their order until one of them changes
// (a shuffled copy still shares the entries): the players, probes and status
// of a large folder hold one list, not one each.
class Playlist::Impl : public ObjectBase {
public:
    Impl() : ObjectBase("playlist") {}

    const std::vector<const char*>& list() const {
        static const std::vector<const char*> none;
        return order ? *order : none;
    }

    // Copies no entry: both sides end up pointing at the same blocks and order, and either one
    // copies before it writes to them. The flags stay cleared even if the other side is destroyed,
    // so the survivor still copies once.
    void share(Impl& other) {
        // The other side changes its own later too; a flag, not use_count(),
        // so that no thread writes what another may still read.
        other.ownsBlocks = false;
        other.ownsOrder = false;
        blocks = other.blocks;
        order = other.order;
        ownsBlocks = false;
        ownsOrder = false;
    }

    std::vector<const char*>& ownOrder() {
        if (!order) {
            order = std::make_shared<std::vector<const char*>>();
        } else if (!ownsOrder) {
            order = std::make_shared<std::vector<const char*>>(*order);
        }
        ownsOrder = true;
        return *order;
    }

    // Entries are copied in their current order, shuffled or not. The new order is built alongside
    // because pointers into the old blocks would dangle once the last playlist sharing those
    // blocks lets go.
    EntryBlocks& ownBlocks() {
        if (!blocks || !ownsBlocks) {
            auto copied = std::make_shared<EntryBlocks>();
            auto copiedOrder = std::make_shared<std::vector<const char*>>();
            copiedOrder->reserve(list().size());
            for (const char* entry : list()) {
                copiedOrder->push_back(copied->add(std::string(entry, packedUriSize(entry))));
            }
            blocks = std::move(copied);
            order = std::move(copiedOrder);
            ownsOrder = true;
        }
        ownsBlocks = true;
        return *blocks;
    }

    std::shared_ptr<EntryBlocks> blocks;
    std::shared_ptr<std::vector<const char*>> order; // into `blocks`
    // Atomic because copying a playlist clears the flags of its source, which other threads may be
    // copying at the same time.
    std::atomic<bool> ownsBlocks{true};
    std::atomic<bool> ownsOrder{true};
};

Playlist::Playlist() : impl(std::make_unique<Impl>()) {}

Playlist::Playlist(const Playlist& other) : impl(std::make_unique<Impl>()) {
    impl->share(*other.impl);
}

Playlist& Playlist::operator=(const Playlist& other) {
    // Sharing with itself would clear both flags and force a needless copy at the next change.
    if (this != &other) {
        impl->share(*other.impl);
    }
    return *this;
}

Playlist::~Playlist() = default;

void Playlist::clear() {
    // Only this object's references go; copies sharing the storage keep their entries.
    impl->blocks.reset();
    impl->order.reset();
    impl->ownsBlocks = true;
    impl->ownsOrder = true;
}

bool Playlist::empty() const {
    return impl->list().empty();
}

int Playlist::size() const {
    return static_cast<int>(impl->list().size());
}

Poco::URI Playlist::getEntry(int index) const {
    Poco::URI entry;
    if (index >= 0 && index < size()) {
        unpackUri(impl->list()[static_cast<std::size_t>(index)], entry);
    }
    return entry;
}

std::vector<Poco::URI> Playlist::getAllEntries() const {
    std::vector<Poco::URI> entries(impl->list().size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        unpackUri(impl->list()[i], entries[i]);
    }
    return entries;
}

void Playlist::addEntry(const Poco::URI& entry) {
    std::string packed;
    packUri(entry, packed);
    // Must come before ownOrder(), since it may replace the order vector.
    EntryBlocks& blocks = impl->ownBlocks();
    impl->ownOrder().push_back(blocks.add(packed));
}

bool Playlist::contains(const std::string& path) const {
    return std::any_of(impl->list().begin(), impl->list().end(),
                       [&path](const char* entry) { return packedUriPath(entry) == path; });
}

void Playlist::forEach(const std::function<void(const Poco::URI&)>& fn) const {
    Poco::URI entry;
    for (const char* packed : impl->list()) {
        unpackUri(packed, entry);
        fn(entry);
    }
}

Poco::URI Playlist::getRandomEntry() const {
    // Also keeps the distribution below from getting the range 0 to -1 for an empty list.
    if (impl->list().size() <= 1) {
        return getEntry(0);
    }
    std::random_device device("default");
    std::uniform_int_distribution<int> pick(0, size() - 1);
    return getEntry(pick(device));
}

void Playlist::shuffle() {
    if (impl->list().size() <= 1) {
        return;
    }
    std::random_device device("default");
    std::mt19937 engine(device());
    // Detaches the pointers only; the packed entries stay shared with copies.
    auto& order = impl->ownOrder();
    std::shuffle(order.begin(), order.end(), engine);
}

std::string Playlist::toString() const {
    std::string text;
    int index = 0;
    forEach([&](const Poco::URI& entry) { text += Poco::format("  %02d: %s\n", index++, entry.toString()); });
    return text;
}

bool Playlist::operator==(const Playlist& other) const {
    const auto& mine = impl->list();
    const auto& theirs = other.impl->list();
    if (mine.size() != theirs.size()) {
        return false;
    }
    Poco::URI left;
    Poco::URI right;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        // The same address means the same packed bytes, so copies sharing their blocks skip the
        // unpacking.
        if (mine[i] == theirs[i]) {
            continue;
        }
        unpackUri(mine[i], left);
        unpackUri(theirs[i], right);
        if (!(left == right)) {
            return false;
        }
    }
    return true;
}

} // namespace vela
