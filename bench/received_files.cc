/*
 * Condenses each request the receiver reports into an Arrival and wakes those waiting for a file.
 * The receiver calls take through the observer set in the constructor; take appends under mu, and
 * the public queries read under the same lock.
 */
#include "bench/received_files.h"

#include <cctype>

namespace velt::bench {
namespace {

// Enough of each body for the part headers in front of the file's bytes.
constexpr std::size_t kBodyLimit = 64 * 1024;

// The file name in the first multipart part that has one, or "".
std::string fileNameOf(const testutil::ReceivedRequest& r) {
  std::string type = r.Header("Content-Type");
  for (char& c : type) c = static_cast<char>(std::tolower(c));
  if (type.rfind("multipart/", 0) != 0) return "";
  const std::size_t at = r.Body.find("filename=\"");
  if (at == std::string::npos) return "";
  // The 10 is the length of `filename="`. With `filename="a.pdf"` at 0 the closing quote is at 15,
  // which leaves 15 - 0 - 10 = 5 characters.
  const std::size_t end = r.Body.find('"', at + 10);
  if (end == std::string::npos) return "";
  return r.Body.substr(at + 10, end - at - 10);
}

}  // namespace

ReceivedFiles::ReceivedFiles() {
  receiver.SetBodyLimit(kBodyLimit);
  receiver.SetObserver([this](const testutil::ReceivedRequest& r) { take(r); });
}

void ReceivedFiles::take(const testutil::ReceivedRequest& r) {
  Arrival a;
  // Taken first, so that parsing and waiting for the lock do not add to the time.
  a.At = std::chrono::steady_clock::now();
  a.FileName = fileNameOf(r);
  a.ApiPost = r.Method == "POST" && r.Target == "/api";
  a.Complete = !r.Incomplete;
  // BodySize and not the length of Body, which is kept only up to kBodyLimit.
  a.Line = r.Method + " " + r.Target + " bytes=" + std::to_string(r.BodySize);
  if (!a.FileName.empty()) a.Line += " filename=\"" + a.FileName + "\"";
  if (r.Incomplete) a.Line += " incomplete";
  {
    std::scoped_lock lock(mu);
    apiPosts += a.ApiPost;
    arrivals.push_back(std::move(a));
  }
  arrived.notify_all();
  // Nothing reads the records; dropping them keeps memory flat.
  receiver.Clear();
}

long ReceivedFiles::ApiPosts() const {
  std::scoped_lock lock(mu);
  return apiPosts;
}

std::vector<Arrival> ReceivedFiles::Arrivals() const {
  std::scoped_lock lock(mu);
  return arrivals;
}

std::optional<Arrival> ReceivedFiles::WaitForFile(
    const std::string& name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  // Outlives the wake-ups, so no arrival is checked twice. Starting at 0 also finds a file that
  // came before the call.
  std::size_t seen = 0;
  std::optional<Arrival> found;
  arrived.wait_for(lock, timeout, [&] {
    for (; seen < arrivals.size() && !found; ++seen) {
      const Arrival& a = arrivals[seen];
      if (a.FileName == name && a.Complete) found = a;
    }
    return found.has_value();
  });
  return found;
}

}  // namespace velt::bench
