#include "base/curl_library.h"

#include <dlfcn.h>


namespace zelk {
namespace {

// Looks `name` up in `handle` as a function of the type of `slot`; false when it is missing.
template <typename Function>
bool find(void* handle, const char* name, Function& slot) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) return false;
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

const CurlLibrary* load() {
    // The soname of libcurl 7.16 and later (Debian's libcurl4); the library is never unloaded.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static CurlLibrary library{};
    CURLcode (*global_init)(long) = nullptr;
    const bool found = find(handle, "curl_global_init", global_init) &&
                       find(handle, "curl_easy_init", library.easy_init) &&
                       find(handle, "curl_easy_setopt", library.easy_setopt) &&
                       find(handle, "curl_easy_perform", library.easy_perform) &&
                       find(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                       find(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                       find(handle, "curl_easy_strerror", library.easy_strerror) &&
                       find(handle, "curl_slist_append", library.slist_append) &&
                       find(handle, "curl_slist_free_all", library.slist_free_all);
    if (!found || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &library;
}

}  // namespace

const CurlLibrary* curl_library() {
    static const CurlLibrary* const library = load();
    return library;
}

}  // namespace zelk
