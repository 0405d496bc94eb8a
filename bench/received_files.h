#pragma once
// The web API's stand-in for the daemon benchmark: a testutil::Receiver on
// 127.0.0.1 that answers 200 to every request and keeps, for each request,
// only a one-line summary, the file name of its multipart part and when it
// arrived, so that memory stays flat however large the bodies. The summary
// reads "POST /api bytes=N filename=\"NAME\"" (as velt-receiver prints it).
// Every public method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testutil/receiver.h"

namespace velt::bench {

struct Arrival {
  std::string Line;      // the one-line summary
  std::string FileName;  // the first multipart part's file name, or ""
  bool ApiPost = false;  // POST /api
  bool Complete = true;  // the body was read whole
  std::chrono::steady_clock::time_point At;  // when it was recorded
};

class ReceivedFiles {
 public:
  ReceivedFiles();
  ReceivedFiles(const ReceivedFiles&) = delete;
  ReceivedFiles& operator=(const ReceivedFiles&) = delete;

  bool Ok() const { return receiver.Ok(); }
  std::string Url() const { return receiver.Url(); }

  long ApiPosts() const;                  // POST /api requests so far
  std::vector<Arrival> Arrivals() const;  // in arrival order
  // Waits until a whole request with a part named `name` arrives, up to
  // `timeout`; that request, or nothing.
  std::optional<Arrival> WaitForFile(const std::string& name,
                                     std::chrono::milliseconds timeout) const;

 private:
  void take(const testutil::ReceivedRequest& request);

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Arrival> arrivals;
  long apiPosts = 0;

  // Last, so that its threads stop before the members they use go.
  testutil::Receiver receiver;
};

}  // namespace velt::bench
