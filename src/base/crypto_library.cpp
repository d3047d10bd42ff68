/*
 * Loads libcrypto at run time and fills a table of function pointers that callers use in place of
 * linked symbols. The first call to crypto_library() does the loading and keeps the answer, null
 * included; require_crypto_library() turns a null into an exception.
 */
#include "base/crypto_library.h"

#include <stdexcept>

#include <openssl/crypto.h>

#include "base/shared_library.h"

namespace zelk {
namespace {

const CryptoLibrary* load_crypto() {
    // The soname of OpenSSL 3 (Debian's libssl3); the library is never unloaded.
    void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    // Static, so the pointer handed out stays valid. A lookup that fails midway leaves it partly
    // filled, but then null is returned and no caller sees it.
    static CryptoLibrary library{};
    decltype(&::OPENSSL_init_crypto) init = nullptr;
    const bool found = find_library_function(handle, "OPENSSL_init_crypto", init) &&
                       find_library_function(handle, "EVP_Digest", library.digest) &&
                       find_library_function(handle, "EVP_sha256", library.sha256) &&
                       find_library_function(handle, "EVP_blake2b512", library.blake2b512) &&
                       find_library_function(handle, "EVP_MD_CTX_new", library.md_ctx_new) &&
                       find_library_function(handle, "EVP_MD_CTX_free", library.md_ctx_free) &&
                       find_library_function(handle, "EVP_DigestInit_ex", library.digest_init) &&
                       find_library_function(handle, "EVP_DigestUpdate", library.digest_update) &&
                       find_library_function(handle, "EVP_DigestFinal_ex", library.digest_final) &&
                       find_library_function(handle, "EVP_DigestVerifyInit", library.digest_verify_init) &&
                       find_library_function(handle, "EVP_DigestVerify", library.digest_verify) &&
                       find_library_function(handle, "EVP_PKEY_new_raw_public_key", library.pkey_new_raw_public_key) &&
                       find_library_function(handle, "EVP_PKEY_free", library.pkey_free);
    // The initialiser answers 1 for success, and is called only if every lookup succeeded.
    if (!found || init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return nullptr;
    return &library;
}

}  // namespace

const CryptoLibrary* crypto_library() {
    // Initialised once, with concurrent first callers waiting for it; a failed load is not tried
    // again.
    static const CryptoLibrary* const library = load_crypto();
    return library;
}

const CryptoLibrary& require_crypto_library() {
    const CryptoLibrary* library = crypto_library();
    // A missing function or a failed initialisation ends here with this same text.
    if (library == nullptr) throw std::runtime_error("the cryptography library libcrypto.so.3 could not be loaded");
    return *library;
}

}  // namespace zelk
