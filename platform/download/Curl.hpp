#pragma once
// libcurl opened with the dynamic loader on first use: it and its tree of dependencies (TLS, LDAP,
// SSH, ...) would otherwise add to every launch, and the engine page needs none of it. The HTTP
// layers call curl through one table of function pointers, on their own threads.
#include <optional>
#include <string>

// curl's type-checking macros would rewrite the table's member calls.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "platform/loader/LazyLibraries.hpp"

// Every curl function the HTTP layers call, one a line.
#define TAZU_CURL_FUNCTIONS(X)                                                                                         \
    X(curl_easy_cleanup)                                                                                               \
    X(curl_easy_getinfo)                                                                                               \
    X(curl_easy_init)                                                                                                  \
    X(curl_easy_pause)                                                                                                 \
    X(curl_easy_perform)                                                                                               \
    X(curl_easy_setopt)                                                                                                \
    X(curl_easy_strerror)                                                                                              \
    X(curl_free)                                                                                                       \
    X(curl_global_init)                                                                                                \
    X(curl_multi_add_handle)                                                                                           \
    X(curl_multi_cleanup)                                                                                              \
    X(curl_multi_info_read)                                                                                            \
    X(curl_multi_init)                                                                                                 \
    X(curl_multi_perform)                                                                                              \
    X(curl_multi_poll)                                                                                                 \
    X(curl_multi_remove_handle)                                                                                        \
    X(curl_multi_wakeup)                                                                                               \
    X(curl_slist_append)                                                                                               \
    X(curl_slist_free_all)                                                                                             \
    X(curl_url)                                                                                                        \
    X(curl_url_cleanup)                                                                                                \
    X(curl_url_get)                                                                                                    \
    X(curl_url_set)

namespace tazu {

TAZU_LAZY_TABLE(CurlFunctions, "the curl library", TAZU_CURL_FUNCTIONS)

// libcurl, loaded and globally initialised once. Nothing when it is ready, else the message to show.
const std::optional<std::string>& loadCurl();
// The table of the loaded curl: only for callers after loadCurl() reported no error.
const CurlFunctions& curl();

} // namespace tazu
