// Libraries the program loads when it first needs them rather than when it starts: each one linked
// at start-up adds its relocations and its dependencies to the dynamic loader's work before `main`,
// on the path to the first window, for features that run later and on threads of their own.
#pragma once

#include <dlfcn.h>

namespace zelk {

// Looks `name` up in `handle` (from dlopen) as a function of the type of `slot`; false when it is
// missing.
template <typename Function>
bool find_library_function(void* handle, const char* name, Function& slot) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) return false;
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace zelk
