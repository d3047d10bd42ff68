// libcrypto (OpenSSL 3), loaded the first time a digest or a signature check needs it rather than
// when the program starts (base/shared_library.h): linked, its thousands of relocations cost every
// start several milliseconds, for hashing that only agent runs, uploads and updates do.
#pragma once

#include <openssl/evp.h>

namespace zelk {

// The functions of libcrypto that the program uses.
struct CryptoLibrary {
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_blake2b512) blake2b512;
    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_DigestInit_ex) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
    decltype(&::EVP_DigestVerifyInit) digest_verify_init;
    decltype(&::EVP_DigestVerify) digest_verify;
    decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
    decltype(&::EVP_PKEY_free) pkey_free;
};

// The library, loaded and initialised on the first call; nullptr when it cannot be loaded. It is
// initialised without OpenSSL's clean-up at exit: an update check runs on a thread that nobody
// waits for, and OpenSSL must not tear itself down while that thread may be in a TLS exchange (the
// HTTP clients load it through here before libcurl, which uses the same library). Thread-safe; the
// library stays loaded until the process ends.
const CryptoLibrary* crypto_library();

// The same, or std::runtime_error naming the library when it cannot be loaded.
const CryptoLibrary& require_crypto_library();

}  // namespace zelk
