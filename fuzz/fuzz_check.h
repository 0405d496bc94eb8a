#pragma once
// What the fuzz targets share: a check that ends the run with a message, so
// that libFuzzer keeps the input that broke a property as a crash file.

#include <cstdio>
#include <cstdlib>

namespace velt::fuzz {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace velt::fuzz
