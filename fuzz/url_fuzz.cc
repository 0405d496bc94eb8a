// Arbitrary bytes as an API address: the URL parser and the normaliser must
// not crash, and a normalised address must normalise to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "config/config_internal.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace velt;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::ParseUrl(text);  // every reference, not only what the normaliser keeps
  const base::Result<std::string> once = config::normalizeBaseURL(text);
  if (!once) return 0;
  const base::Result<std::string> twice = config::normalizeBaseURL(*once);
  fuzz::Check(twice.has_value(), "a normalised address does not normalise");
  fuzz::Check(*twice == *once, "normalising a normalised address changed it");
  return 0;
}
