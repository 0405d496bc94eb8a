// Arbitrary bytes as the name of an uploaded file: in the part header the
// escaped name has no CR, no LF and no double quote without its backslash,
// and reading its backslash escapes back gives the name with CR and LF as
// %0D and %0A.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz/fuzz_check.h"
#include "upload/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace velt;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string escaped = upload::EscapeQuotes(name);
  std::string unescaped;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    fuzz::Check(c != '\r' && c != '\n', "a line break in the escaped name");
    fuzz::Check(c != '"', "a double quote without its backslash");
    if (c == '\\') {
      fuzz::Check(++i < escaped.size(), "a backslash at the end of the name");
      fuzz::Check(escaped[i] == '\\' || escaped[i] == '"',
                  "a backslash before neither a backslash nor a quote");
    }
    unescaped += escaped[i];
  }
  std::string want;
  for (const char c : name) {
    want += c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
  }
  fuzz::Check(unescaped == want, "the escaped name does not read back");
  base::BaseName(name);
  return 0;
}
