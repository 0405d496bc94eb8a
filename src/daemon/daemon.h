#pragma once
// The long-running daemon: watches the PDF and JSON directories, waits until
// each new or changed file has been quiet for 2 seconds, and uploads it on a
// thread of its own. Runs on the main thread; every record goes to standard
// output as a JSON line.

#include <string>

namespace velt::daemon {

// Loads and validates the configuration at `configPath` and runs until
// SIGINT or SIGTERM, or until a watched directory goes away, then waits for
// the running uploads and returns the exit status: 0 after a signal, 1 after
// a lost directory. A failed start ends the process with status 1. Threads
// it started may still run when it returns: the caller ends the process at
// once.
int RunDaemon(const std::string& configPath);

// The names of the kinds in `kinds` (platform::EventKind bits) in the order
// CREATE, REMOVE, WRITE, RENAME, CHMOD, joined by "|".
std::string OperationText(unsigned kinds);

}  // namespace velt::daemon
