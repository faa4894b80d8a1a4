// Linked into every test program: after the last test, the executors are
// shut down as main does in the programs, so no job or worker they own (a
// player finishing its entry, a source's tear-down) still runs while static
// destruction takes Poco's logger registry apart under it.
#include "Executors.h"

#include <gtest/gtest.h>

namespace {

class ExecutorsAtExit : public ::testing::Environment {
public:
    void TearDown() override { vela::Executors::shutdown(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new ExecutorsAtExit);

} // namespace
