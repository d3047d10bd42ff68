// The benchmark programs are made in their own folder, not beside the supervisor program the way
// the application is: those that start children use the supervisor this build made, set as the
// program starts.
#include <cstdio>

#include "child/spawn.h"

namespace {

[[maybe_unused]] const bool bench_supervisor_program_set = [] {
    if (auto set = zelk::set_supervisor_program(ZELK_BENCH_SUPERVISOR); !set) {
        std::fprintf(stderr, "%s\n", set.error().c_str());
    }
    return true;
}();

}  // namespace
