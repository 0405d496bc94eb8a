// Arbitrary bytes as a configuration file: the JSON reader and the decoder
// must not crash, and a decoded record must survive being written and read
// back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_check.h"

namespace velt::fuzz {
namespace {

bool sameRecord(const config::Config& a, const config::Config& b) {
  return a.ApiKey == b.ApiKey && a.ApiUrl == b.ApiUrl && a.PdfDir == b.PdfDir &&
         a.JsonDir == b.JsonDir && a.QuarantineDir == b.QuarantineDir;
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace velt;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  config::Config first;
  if (config::DecodeConfig(document, first)) return 0;
  config::Config second;
  const base::Error err =
      config::DecodeConfig(config::EncodeConfig(first), second);
  fuzz::Check(!err, "the encoded record does not decode");
  fuzz::Check(fuzz::sameRecord(first, second),
              "the record changed when written and read back");
  return 0;
}
