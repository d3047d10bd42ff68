// libcurl, loaded the first time a request is made rather than when the program starts. Linked at
// start-up, libcurl and what it brings (GnuTLS with p11-kit, LDAP, SSH, RTMP, Kerberos) cost the
// program 10-20 ms before `main`, on the path to the first window, for clients that only the update
// check and the upload use, both on threads of their own.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace zelk {

// The functions of libcurl that the HTTP clients use.
struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
    const char* (*multi_strerror)(CURLMcode);
};

// The library, loaded and initialised (curl_global_init) on the first call; nullptr when it cannot
// be loaded or initialised. Thread-safe; the library stays loaded until the process ends.
const CurlLibrary* curl_library();

// Owners of a transfer handle, a multi handle and a header list, made only once `curl_library()` has answered.
struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_library()->easy_cleanup(handle); }
};
struct CurlHeaderListDeleter {
    void operator()(curl_slist* list) const { curl_library()->slist_free_all(list); }
};
struct CurlMultiHandleDeleter {
    void operator()(CURLM* handle) const { curl_library()->multi_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiHandleDeleter>;
using CurlHeaderList = std::unique_ptr<curl_slist, CurlHeaderListDeleter>;

}  // namespace zelk
