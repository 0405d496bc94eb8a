/*
 * The body goes into the text whole, neither escaped nor shortened; an empty one leaves nothing
 * after "body: ".
 */
#include "upload/http_error.h"

#include <string>

namespace velt::upload {

base::Error HTTPError(std::int64_t statusCode, std::string_view body) {
  return base::Error::New("HTTP Error: status code " +
                          std::to_string(statusCode) +
                          ", body: " + std::string(body));
}

}  // namespace velt::upload
