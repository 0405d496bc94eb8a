/*
 * Turns the finished figures of a benchmark run into the text on standard output.
 * PrintResultTables hands each part's figures to a printer of its own, which fills a local
 * TextTable row by row and writes the aligned text in one go. Nothing is measured or calculated
 * here: the figures arrive as formatted strings, and the printers only join them with labels and
 * with counts taken from the options. The printers share no state but standard output, so the
 * order of the calls is the order of the tables.
 */
#include "bench/result_tables.h"

#include <cstdio>
#include <string>

#include "bench/text_table.h"

namespace velt::bench {
namespace {

// One column for each burst size. The headings come from opts.Bursts and the cells from `bursts`,
// matched by position alone, so both must have the same length and order. Sizes 100 and 1000 give
// the heading cells label, "100 files", "1000 files" and an empty one; each row below then needs
// two figures to reach the same four cells.
void printBurstTable(const BenchOptions& opts,
                     const std::vector<BurstFigures>& bursts) {
  TextTable t;
  std::vector<std::string> head = {"Burst of " + std::to_string(opts.BurstKib) +
                                   " KiB PDFs"};
  for (long n : opts.Bursts) head.push_back(std::to_string(n) + " files");
  // An empty last cell. The row lambda ends its rows the same way, so heading and rows keep equal
  // cell counts.
  head.emplace_back();
  t.Add(head);
  // Takes a pointer to a member, so one call collects the same field from every burst. A new row
  // needs only a std::string field in BurstFigures and one more call.
  const auto row = [&](const char* label, std::string BurstFigures::*cell) {
    std::vector<std::string> cells = {label};
    for (const BurstFigures& b : bursts) cells.push_back(b.*cell);
    cells.emplace_back();
    t.Add(cells);
  };
  row("  writing the files (s)", &BurstFigures::Write);
  row("  last write -> last upload (s)", &BurstFigures::Latency);
  row("  lost", &BurstFigures::Lost);
  row("  received more than once", &BurstFigures::Dupes);
  row("  quarantined", &BurstFigures::Quarantined);
  row("  peak threads", &BurstFigures::Threads);
  row("  peak memory VmHWM (MiB)", &BurstFigures::HwmMib);
  row("  max sampled VmRSS (MiB)", &BurstFigures::RssMib);
  row("  daemon CPU (ms)", &BurstFigures::DaemonCpuMs);
  row("  receiver CPU (ms)", &BurstFigures::ReceiverCpuMs);
  row("  receiver alone, curl x16 (s)", &BurstFigures::Reference);
  // The 2 s here is plain label text; the wait was already taken off when the figure was made.
  // Should that wait change, this label must be changed by hand.
  row("  end of quiet period (last write + 2 s) -> last upload (s)",
      &BurstFigures::AfterQuiet);
  row("  that / receiver alone, curl x16", &BurstFigures::PaceRatio);
  row("  CPU a file: daemon (us)", &BurstFigures::DaemonUsPerFile);
  row("  CPU a file: curl x16, the same files (us)",
      &BurstFigures::CurlUsPerFile);
  row("  CPU a file: daemon / curl", &BurstFigures::CpuRatio);
  row("  context switches a file: daemon; curl",
      &BurstFigures::SwitchesPerFile);
  row("  record: written a file, write_bytes (write calls) (KiB)",
      &BurstFigures::RecordWriteKib);
  row("  record: growth of state.db + -wal (KiB)",
      &BurstFigures::RecordGrowthKib);
  std::fputs(t.Text().c_str(), stdout);
}

// The title goes out by printf ahead of the table and not as a row, so its length has no part in
// the column widths.
void printBigTable(const BenchOptions& opts, const BigFileFigures& f) {
  std::printf("Large file: %ld MiB, %s\n", opts.BigMib, f.Kind.c_str());
  const std::string runs = std::to_string(opts.BigRuns);
  TextTable t;
  t.Add({"  daemon: write end -> received, minus 2 s debounce (s, median of " +
             runs + ")",
         f.Daemon});
  t.Add({"  daemon: its log, debounce fired -> answer (s, median of " + runs +
             ")",
         f.DaemonLog});
  t.Add(
      {"  curl -F started 2 s after its write: write end -> received, "
       "minus 2 s (s, median of " +
           runs + ")",
       f.Curl});
  // Two ratios share the cell in the order the label gives: by receiver first, by the daemon's log
  // second. "0.95" and "1.02" come out as "0.95x; 1.02x".
  t.Add({"  daemon speed / curl speed (by receiver; daemon by its log)",
         f.Ratio + "x; " + f.RatioLog + "x"});
  t.Add({"  best runs: daemon by receiver; daemon by log; curl (s)",
         f.DaemonBest + "; " + f.DaemonLogBest + "; " + f.CurlBest});
  t.Add({"  CPU time: daemon, write start -> received; curl, its run (ms, "
         "medians); daemon / curl",
         f.DaemonCpuMs + "; " + f.CurlCpuMs + "; " + f.CpuRatio + "x"});
  t.Add({"  daemon peak memory VmHWM (MiB, max of runs)", f.HwmMib});
  std::fputs(t.Text().c_str(), stdout);
}

void printIdleTable(const BenchOptions& opts, const IdleFigures& f) {
  TextTable t;
  t.Add({"Idle daemon (" + std::to_string(opts.IdleSecs) + " s)", ""});
  t.Add({"  VmRSS start -> end (MiB)", f.RssStartMib + " -> " + f.RssEndMib});
  t.Add({"  CPU time used (ms)", f.CpuMs});
  t.Add({"  context switches, all threads", f.ContextSwitches});
  t.Add({"  threads", f.Threads});
  t.Add({"  record: state.db + -wal start -> end (bytes)",
         f.RecordStart + " -> " + f.RecordEnd});
  t.Add({"  bytes written (write_bytes)", f.WriteBytes});
  std::fputs(t.Text().c_str(), stdout);
}

void printRestartTable(const BenchOptions& opts, const RestartFigures& f) {
  TextTable t;
  // Only the number of files comes from the options. The mix of types and the 1 KiB size are fixed
  // text and must be kept in step with what the restart run writes.
  t.Add({"Start over " + std::to_string(opts.RestartFiles) +
             " recorded, unchanged files (half .pdf, half .json, 1 KiB)",
         ""});
  t.Add({"  first start, files recorded as present (s; files)",
         f.FirstStart + "; " + f.Recorded});
  t.Add({"  first start: its peak memory VmHWM (MiB)", f.FirstHwmMib});
  t.Add({"  second start: process start -> \"File watcher started\" (s)",
         f.Start});
  t.Add({"  second start by its log: \"Starting\" -> watching (s)",
         f.StartByLog});
  // Unlike the first-start row, which joins two fields here, this field already holds both counts
  // as one string.
  t.Add({"  requests received in 4 s after each start (first; second)",
         f.Requests});
  t.Add({"  files the second start caught up on", f.CaughtUp});
  t.Add({"  files read by it (access time stamped, of those a read stamps)",
         f.FilesRead});
  t.Add({"  bytes it read by read calls, rchar (MiB, of the files' MiB)",
         f.ReadCalls});
  t.Add({"  its peak memory VmHWM (MiB)", f.HwmMib});
  t.Add({"  record on disk while it ran", f.Record});
  std::fputs(t.Text().c_str(), stdout);
}

// Prints two tables. The first sets a start with files waiting beside a baseline start with them
// delivered; the second shows the idle figures from f.Idle. Rows with no baseline counterpart pass
// an empty third cell, which keeps three cells in every row.
void printOutageTable(const BenchOptions& opts, const OutageFigures& f) {
  TextTable t;
  t.Add({"Outage: " + std::to_string(opts.WaitingFiles) +
             " files waiting for the API, which answers again (half .pdf, "
             "half .json, 1 KiB)",
         "waiting", "delivered"});
  t.Add(
      {"  preparing: files written; copies made and rows turned (s; s; "
       "rows waiting)",
       f.Prepared, ""});
  t.Add({"  process start -> \"File watcher started\" (s)", f.Start,
         f.BaselineStart});
  t.Add({"  process start -> the probe's request (s)", f.Probe, ""});
  t.Add({"  process start -> the round's first request (s)", f.RoundFirst, ""});
  t.Add(
      {"  process start -> last request (s); by its log, the first and "
       "last \"Sent a file that had failed\" (s)",
       f.RoundLast, ""});
  t.Add({"  round: files sent again a second", f.Pace, ""});
  t.Add({"  requests received", f.Received, f.BaselineRequests});
  t.Add({"  lost; received more than once (by file name)",
         f.Lost + "; " + f.Dupes, ""});
  t.Add(
      {"  records \"Sent a file that had failed\"; \"Removed quarantine "
       "copy of a file sent later\"",
       f.SentLogged + "; " + f.CopiesRemoved, ""});
  t.Add({"  after the stop: rows of failed files; quarantine copies left",
         f.LeftWaiting, ""});
  t.Add({"  WARN records", f.Warnings, ""});
  t.Add({"  peak memory VmHWM (MiB)", f.HwmMib, f.BaselineHwmMib});
  t.Add({"  VmHWM at \"File watcher started\" (MiB)", f.HwmAtStartMib,
         f.BaselineHwmAtStartMib});
  t.Add({"  max sampled VmRSS after it, every 100 ms (MiB)", f.RssMib,
         f.BaselineRssMib});
  // A difference between the two columns, so it belongs to neither; it stands in the first and
  // leaves the second empty.
  t.Add(
      {"  peak memory VmHWM, waiting less delivered (MiB)", f.HwmRaiseMib, ""});
  t.Add({"  peak threads; daemon CPU (ms)", f.Threads + "; " + f.CpuMs, ""});
  t.Add({"  record on disk before the start", f.Record, f.BaselineRecord});
  std::fputs(t.Text().c_str(), stdout);
  // Separates this part's own two tables; the caller puts blank lines only between parts.
  std::printf("\n");

  const OutageIdleFigures& i = f.Idle;
  // A fresh table, because the last column now means "none" and not "delivered", and its widths
  // should not depend on the rows above.
  TextTable u;
  u.Add({"Idle, the API down (" + i.WindowSecs + " s): " + i.Files +
             " files waiting, next to none",
         "waiting", "none"});
  u.Add({"  context switches, all threads (ended ones included)",
         i.SwitchesWaiting, i.SwitchesNone});
  u.Add({"  probes in the window (\"Files are waiting for the API\")",
         i.ProbesWaiting, i.ProbesNone});
  u.Add({"  context switches a probe (waiting less none, by probe)",
         i.SwitchesAProbe, ""});
  // The label spells out how the figure was reached: a probe every 5 min makes 60 / 5 = 12 an
  // hour. With 100 switches an hour when none wait and 10 a probe, it would be 100 + 12 x 10 =
  // 220.
  u.Add(
      {"  wake-ups an hour: none's rate + 12 probes an hour (every 5 min "
       "+-20 %) x a probe's",
       i.HourWaiting, i.HourNone});
  u.Add({"  CPU time used (ms)", i.CpuMsWaiting, i.CpuMsNone});
  u.Add({"  threads seen, from the start", i.ThreadsWaiting, i.ThreadsNone});
  std::fputs(u.Text().c_str(), stdout);
}

void printCompareTable(const BenchOptions& opts, const CompareFigures& f) {
  TextTable t;
  const std::string runs = std::to_string(opts.CompareRuns);
  t.Add({"Burst of " + std::to_string(opts.CompareFiles) + " " +
             std::to_string(opts.BurstKib) + " KiB PDFs, two daemons in turn",
         "this", "other"});
  // Reads one field from both sides, so the two columns cannot show different figures under one
  // label. The label is a std::string because some are put together with the run count.
  const auto row = [&](const std::string& label,
                       std::string CompareSide::*cell) {
    t.Add({label, f.This.*cell, f.Other.*cell});
  };
  row("  last write -> last upload (s, median of " + runs + ")",
      &CompareSide::Latency);
  row("  each run (s)", &CompareSide::Runs);
  row("  lost; received more than once (all runs)", &CompareSide::Missed);
  row("  written a file, write_bytes (write calls less log) (KiB)",
      &CompareSide::WriteKib);
  row("  record: growth of state.db + -wal (KiB, all runs)",
      &CompareSide::GrowthKib);
  row("  daemon CPU (ms, median)", &CompareSide::CpuMs);
  // One figure for the pair, held outside CompareSide, so it cannot go through `row` and is added
  // directly.
  t.Add(
      {"  median time after the last write, this against other", f.Change, ""});
  std::fputs(t.Text().c_str(), stdout);
  // Printed below the table, so that a long path does not widen a column.
  std::printf("other: %s\n", opts.CompareDaemon.c_str());
}

}  // namespace

// Bursts, large file and idle are printed whatever they hold; with no bursts the first table is
// labels only. The other three are optional and are dereferenced only after the check.
void PrintResultTables(const BenchOptions& opts, const BenchResults& r) {
  printBurstTable(opts, r.Bursts);
  std::printf("\n");
  printBigTable(opts, r.Big);
  std::printf("\n");
  printIdleTable(opts, r.Idle);
  // The blank line is inside the condition, here and in the two blocks below, so a part that did
  // not run leaves no gap and the output does not end in an empty line.
  if (r.Restart) {
    std::printf("\n");
    printRestartTable(opts, *r.Restart);
  }
  if (r.Outage) {
    std::printf("\n");
    printOutageTable(opts, *r.Outage);
  }
  if (r.Compare) {
    std::printf("\n");
    printCompareTable(opts, *r.Compare);
  }
}

}  // namespace velt::bench
