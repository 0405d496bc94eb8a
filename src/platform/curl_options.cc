/*
 * Keeps the first refusal: once one is stored, later calls return before building another text.
 */
#include "platform/curl_options.h"

#include <string>

namespace velt::platform {

void CurlOptions::refused(std::string_view name, CURLcode rc) {
  if (refusal) return;
  refusal = base::Error::New("set " + std::string(name) + ": " +
                             curl_easy_strerror(rc));
}

}  // namespace velt::platform
