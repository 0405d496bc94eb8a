#pragma once
// The configuration dialogue: asks for the five settings, normalises and
// validates them, writes the configuration file and makes sure the
// directories exist. Main thread only.

#include <ostream>
#include <string>

namespace velt::config {

// Reads the answers from descriptor `in`, writes prompts and messages to
// `out` and the file to `configPath`. Reports every failure on `out` and
// returns whether the file was saved; never ends the process.
bool RunConfig(int in, std::ostream& out, const std::string& configPath);

}  // namespace velt::config
