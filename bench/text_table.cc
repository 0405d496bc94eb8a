/*
 * Formats figures through one snprintf helper and lays a table out in two passes: the first finds
 * each column's widest cell, the second pads to it.
 */
#include "bench/text_table.h"

#include <algorithm>
#include <cstdio>

namespace velt::bench {
namespace {

std::string formatted(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string UsToS(long long micros) {
  return formatted("%.3f", static_cast<double>(micros) / 1e6);
}

std::string KibToMib(long kib) {
  return formatted("%.1f", static_cast<double>(kib) / 1024);
}

std::string BytesToKib(long long bytes) {
  return formatted("%.1f", static_cast<double>(bytes) / 1024);
}

std::string TicksToMs(long long ticks, long hz) {
  // Converting before multiplying keeps ticks * 1000 from overflowing an integer; 3 ticks at 100
  // hz give 30.
  return formatted("%.0f", static_cast<double>(ticks) * 1000 / hz);
}

std::string TextTable::Text() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // A row shorter than the longest gets empty cells, still padded, so its line can end in
      // spaces.
      const std::string cell = i < row.size() ? row[i] : "";
      if (i > 0) out += "  ";
      out += cell;
      if (i + 1 < widths.size()) out.append(widths[i] - cell.size(), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace velt::bench
