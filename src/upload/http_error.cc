#include "upload/http_error.h"

namespace velt::upload {

std::string HTTPError::Text() const {
  return "HTTP Error: status code " + std::to_string(StatusCode) +
         ", body: " + Body;
}

HTTPError NewHTTPError(std::int64_t statusCode, std::string body) {
  return HTTPError{statusCode, std::move(body)};
}

}  // namespace velt::upload
