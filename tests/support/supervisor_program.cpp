// The test programs do not lie beside the supervisor program the way the application does: every
// program that links the test support (unit, peer and real-window tests, and the benchmarks built
// on them) starts its children under the supervisor this build made, set as the program starts,
// before any test runs.
#include <cstdio>

#include "child/spawn.h"
#include "support/test_support.h"

namespace zelk::test {

std::filesystem::path built_supervisor_program() { return ZELK_TEST_SUPERVISOR; }

namespace {

[[maybe_unused]] const bool test_supervisor_program_set = [] {
    if (auto set = set_supervisor_program(built_supervisor_program()); !set) {
        std::fprintf(stderr, "%s\n", set.error().c_str());
    }
    return true;
}();

}  // namespace

}  // namespace zelk::test
