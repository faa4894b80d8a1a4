/*
 * A thread-local pointer leads to the cut in force, whose atomic deadline other threads may move
 * meanwhile.
 */
#include "platform/HelperCut.h"

namespace {

thread_local const HelperCut* t_cut = nullptr;

} // namespace

void HelperCut::at(Clock::time_point deadline) noexcept {
    ticks.store(deadline.time_since_epoch().count());
}

HelperCut::Clock::time_point HelperCut::deadline() const noexcept {
    return Clock::time_point(Clock::duration(ticks.load()));
}

HelperCut::Scope::Scope(const HelperCut& cut) noexcept {
    // Only the address is kept, so the cut must outlive the scope.
    t_cut = &cut;
}

HelperCut::Scope::~Scope() {
    t_cut = nullptr;
}

HelperCut::Clock::time_point HelperCut::current() noexcept {
    return t_cut != nullptr ? t_cut->deadline() : Clock::time_point::max();
}
