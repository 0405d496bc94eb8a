#pragma once
// Judges a whole configuration at once and proves that its directories
// exist and can be written, creating missing ones. Runs on the calling
// thread, once per command.

#include "base/error.h"
#include "config/config.h"

namespace velt::config {

// Success, or one error "invalid configuration: " with every problem found,
// in the order of the checks, joined by "; ". Creates missing directories.
base::Error ValidateConfig(Config cfg);

}  // namespace velt::config
