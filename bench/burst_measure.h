#pragma once
// One burst of small PDFs handed to a fresh daemon and receiver: the files
// land in the PDF directory at once, and it waits until the receiver has
// them all, or until nothing more comes. What it measured, unformatted, for
// the burst table and for the comparison of two daemon programs. Used by one
// thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_daemon.h"
#include "bench/received_files.h"
#include "testutil/process_stats.h"

namespace velt::bench {

struct BurstMeasured {
  using Clock = std::chrono::steady_clock;

  long Files = 0;
  Clock::time_point Start, End, Last;  // writing began, ended; last upload
  long HwmKib = -1;
  long long DaemonCpu = 0, ReceiverCpu = 0;  // ticks
  // The daemon's context switches, all its threads, from its start.
  long long DaemonSwitches = 0;
  long PeakThreads = 0, PeakRssKib = 0, Samples = 0;
  long long ShutdownMs = 0;
  long Posts = 0, Delivered = 0, Dupes = 0;  // Delivered: distinct files
  std::vector<Arrival> Arrivals;
  std::vector<std::string> Log;
  // Once the daemon watched, and once the last upload was in (before it
  // was stopped): its I/O counters, the bytes of its log and the record.
  testutil::IoCounters IoStart, IoEnd;
  long long LogBytesStart = 0, LogBytesEnd = 0;
  RecordSize RecordStart, RecordEnd, RecordStopped;
};

// What the daemon wrote to disk in the burst beside its log, per file
// delivered, in bytes: page-cache pages made dirty (write_bytes), bytes
// passed to write calls less the log's (wchar: the log goes to a pipe, the
// uploads to sockets by send, which it does not count), and the growth of
// state.db + -wal. 0 when nothing was delivered.
struct RecordWrites {
  long long Storage = 0, Calls = 0, Growth = 0;
};
RecordWrites RecordWritesPerFile(const BurstMeasured& m);

// "f00042.pdf" for 42.
std::string BurstFileName(long i);

// Writes the receiver's one-line summaries to `path`.
void SaveReceived(const std::string& path, const ReceivedFiles& received);

// Writes `n` files of `size` bytes, the i-th taken from `blob` at i *
// `size`, into `dir`/pdfs while a daemon configured by BenchConfig for
// `dir` watches it, and waits for their uploads. Nothing when the daemon or the
// receiver did not start (said on standard error). Leaves the daemon's
// log, its samples and the receiver's lines in `dir`.
std::optional<BurstMeasured> MeasureBurst(const BenchSetup& setup, long n,
                                          const std::string& dir,
                                          const std::string& blob,
                                          std::size_t size);

}  // namespace velt::bench
