/*
 * Asks the registry on each call instead of caching the pointer, and creates the executor only
 * when the lookup reports it missing.
 */
#include "common/SharedExecutor.h"

#include "Exception.h"
#include "Executors.h"

#include <mutex>

vela::ScheduledExecutor* sharedExecutor(const std::string& name, int maxWorkers) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    try {
        return vela::Executors::getScheduledExecutor(name);
    } catch (const vela::NotFoundException&) {
        return vela::Executors::createScheduledExecutor(name, 0, maxWorkers);
    }
}
