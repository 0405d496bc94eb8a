#pragma once
// The options of one libcurl easy handle, set one by one with each refusal
// checked: libcurl refuses an option it does not know (an older release) or
// a value it does not take, and a transfer set up without it would go out
// quietly different. The HTTP client makes one per request, on the thread
// that runs the request; it is not shared.

#include <curl/curl.h>

#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace velt::platform {

class CurlOptions {
 public:
  // `easy` must outlive this.
  explicit CurlOptions(CURL* easy) : easy(easy) {}
  CurlOptions(const CurlOptions&) = delete;
  CurlOptions& operator=(const CurlOptions&) = delete;

  // Sets `option`, named `name` in a refusal. Every option is tried; only
  // the first refusal is kept.
  template <typename T>
  void Set(CURLoption option, std::string_view name, T value) {
    // libcurl reads a number as long or curl_off_t: anything narrower (an
    // int, an enum constant) would be read wider than it was passed.
    static_assert(!std::is_enum_v<T> &&
                      (!std::is_integral_v<T> || std::is_same_v<T, long> ||
                       std::is_same_v<T, curl_off_t>),
                  "pass a long or a curl_off_t");
    const CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK) refused(name, rc);
  }

  // Success while every option was taken; else the first refusal, "set
  // CURLOPT_PROTOCOLS_STR: " and libcurl's text for it.
  base::Error Refusal() const { return refusal; }

 private:
  void refused(std::string_view name, CURLcode rc);

  // Read-only after construction.
  CURL* const easy;

  base::Error refusal;  // the first; success until then
};

}  // namespace velt::platform

// Sets OPTION on `options` (a CurlOptions), named by its own spelling.
#define VELT_CURL_SET(options, OPTION, value) \
  (options).Set(OPTION, #OPTION, value)
