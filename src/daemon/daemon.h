#pragma once
// The long-running daemon: watches the PDF and JSON directories, waits until
// each new or changed file has been quiet for 2 seconds, and uploads it; a
// record of deliveries lets a new run send what changed while no daemon
// watched. One loop on the calling thread owns the run: it takes signals,
// file events and the workers' results, keeps the debouncer, the pauses,
// the record and the metrics file; a pool of workers, started on demand,
// only sends (one upload step each) and reads the files that a catch-up
// found touched.
// Every record goes to the journal under systemd, else to standard output,
// as a JSON line.

#include <string>

namespace velt::daemon {

// Where the service keeps its record of deliveries.
inline constexpr const char* kStateDir = "/var/lib/velt-connect";
// Where the service keeps what lasts until a reboot: its metrics file. On
// RAM, so that a file rewritten every few seconds wears no SD card.
inline constexpr const char* kRunDir = "/run/velt-connect";
// The metrics file in `runDir`.
inline constexpr const char* kMetricsFile = "metrics.prom";

// Loads and validates the configuration at `configPath`, opens the record of
// deliveries in `stateDir`, keeps its metrics file in `runDir` and runs until SIGINT or SIGTERM, or until a
// watched directory that went away cannot be made and watched again; then
// waits for the running uploads and returns the exit status: 0 after a
// signal, 1 after a lost directory, and 1 after a failed start (an ERROR
// says why). Every thread it started has ended when it returns.
int RunDaemon(const std::string& configPath, const std::string& stateDir,
              const std::string& runDir);

// The names of the kinds in `kinds` (platform::EventKind bits) in the order
// CREATE, REMOVE, WRITE, RENAME, CHMOD, joined by "|".
std::string OperationText(unsigned kinds);

}  // namespace velt::daemon
