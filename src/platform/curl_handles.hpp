#pragma once
// Owners of libcurl's handles: an easy handle and a header list, each freed once.
#include <curl/curl.h>

#include "common/handle.hpp"

namespace vmr::platform {

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlHeaders = Handle<curl_slist, curl_slist_free_all>;

// Adds one header line; when the list cannot grow it stays as it was.
inline void append_header(CurlHeaders& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace vmr::platform
