#pragma once
// The error of an answer outside 200..299. Nobody looks at its fields, only
// at its text; they are kept for what the text is made of.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velt::upload {

struct HTTPError {
  std::int64_t StatusCode;
  std::string Body;  // the whole decoded answer body, bytes as received

  // "HTTP Error: status code %d, body: %s".
  std::string Text() const;
  base::Error ToError() const { return base::Error::New(Text()); }
};

HTTPError NewHTTPError(std::int64_t statusCode, std::string body);

}  // namespace velt::upload
