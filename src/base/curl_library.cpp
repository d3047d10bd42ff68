/*
 * Loads libcurl at run time, after libcrypto, and publishes its functions as a table of pointers.
 * The first call to curl_library() runs the whole sequence: crypto library, dlopen, lookups,
 * global initialisation. Later calls, including those of the handle deleters, get the remembered
 * answer.
 */
#include "base/curl_library.h"

#include "base/crypto_library.h"
#include "base/shared_library.h"

namespace zelk {
namespace {

const CurlLibrary* load_curl() {
    // libcurl's TLS is OpenSSL's: it is loaded and initialised our way first (without its clean-up
    // at exit, base/crypto_library.h), so that libcurl's own initialisation finds it so.
    if (crypto_library() == nullptr) return nullptr;
    // The soname of libcurl 7.16 and later (Debian's libcurl4); the library is never unloaded.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    // The crypto library loaded above stays available to its other users even when libcurl is
    // absent.
    if (handle == nullptr) return nullptr;
    static CurlLibrary library{};
    // Kept out of the table because it is called just once, below.
    CURLcode (*global_init)(long) = nullptr;
    // The chain stops at the first name not found, so one missing function rejects the whole
    // library.
    const bool found = find_library_function(handle, "curl_global_init", global_init) &&
                       find_library_function(handle, "curl_easy_init", library.easy_init) &&
                       find_library_function(handle, "curl_easy_setopt", library.easy_setopt) &&
                       find_library_function(handle, "curl_easy_perform", library.easy_perform) &&
                       find_library_function(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                       find_library_function(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                       find_library_function(handle, "curl_easy_strerror", library.easy_strerror) &&
                       find_library_function(handle, "curl_slist_append", library.slist_append) &&
                       find_library_function(handle, "curl_slist_free_all", library.slist_free_all) &&
                       find_library_function(handle, "curl_multi_init", library.multi_init) &&
                       find_library_function(handle, "curl_multi_add_handle", library.multi_add_handle) &&
                       find_library_function(handle, "curl_multi_remove_handle", library.multi_remove_handle) &&
                       find_library_function(handle, "curl_multi_perform", library.multi_perform) &&
                       find_library_function(handle, "curl_multi_poll", library.multi_poll) &&
                       find_library_function(handle, "curl_multi_info_read", library.multi_info_read) &&
                       find_library_function(handle, "curl_multi_cleanup", library.multi_cleanup) &&
                       find_library_function(handle, "curl_multi_strerror", library.multi_strerror);
    // Global initialisation must succeed before the table is handed out, so no caller can create a
    // handle ahead of it.
    if (!found || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &library;
}

}  // namespace

const CurlLibrary* curl_library() {
    // The static's initialisation makes the global set-up run once even when threads race to the
    // first call. It runs the crypto library's own one-time load inside it; that load never calls
    // back here, so the two cannot wait on each other.
    static const CurlLibrary* const library = load_curl();
    return library;
}

}  // namespace zelk
