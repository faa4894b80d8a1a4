/*
 * Keeps found values in one map, keyed by the path text exactly as given, and falls through to Uci
 * on a miss. One mutex guards the map and is held across the Uci call as well.
 */
#include "UciCache.h"

#include "Uci.h"

#include <map>
#include <mutex>

namespace vela {

namespace {

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::string> values; ///< Protected by mutex.
};

Cache& cache() {
    // The object is never deleted, so it stays usable while other static objects are being
    // destroyed at exit.
    static Cache* instance = new Cache;
    return *instance;
}

} // namespace

void UciCache::init() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().values.clear();
}

void UciCache::clear() {
    init();
}

bool UciCache::get(std::string path, std::string& value) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    const auto it = cache().values.find(path);
    if (it != cache().values.end()) {
        value = it->second;
        return true;
    }
    // As the lock is still held, no set can run between this lookup and the store below and have
    // its newer value overwritten.
    std::string found;
    if (!Uci::lookup(path, found))
        return false;
    cache().values[path] = found;
    value = found;
    return true;
}

bool UciCache::set(const std::string& path, const std::string& value, bool commit) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    if (!Uci::set(path, value, commit))
        return false;
    cache().values[path] = value;
    return true;
}

} // namespace vela
