#pragma once
// Owners of libcurl's handles: an easy handle and a header list, each freed once.
#include <curl/curl.h>

#include <memory>

namespace vmr::platform {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

// Adds one header line; when the list cannot grow it stays as it was.
inline void append_header(CurlHeaders& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace vmr::platform
