#pragma once
// The daemon benchmark's figures as text: numbers formatted as its tables
// print them, and a table whose columns are aligned as `column -t` aligns
// them (every column but the last padded to its widest cell, two spaces
// between columns), so that figures from earlier runs stay comparable.
// Used by one thread.

#include <string>
#include <vector>

namespace velt::bench {

// Microseconds as seconds with three decimals ("1.234").
std::string UsToS(long long micros);
// KiB as MiB with one decimal ("12.3").
std::string KibToMib(long kib);
// Bytes as KiB with one decimal ("3.5").
std::string BytesToKib(long long bytes);
// Clock ticks as whole milliseconds, `hz` ticks a second.
std::string TicksToMs(long long ticks, long hz);

class TextTable {
 public:
  void Add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
  // The rows, one line each, each ending in a line feed.
  std::string Text() const;

 private:
  std::vector<std::vector<std::string>> rows;
};

}  // namespace velt::bench
