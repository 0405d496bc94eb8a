/*
 * Runs the request loop of each connection and keeps the record of what came in. For a request,
 * serve reads the head, takes a copy of the current choice of reply, reads the body as an early
 * reply demands, records the request and then answers. The mutex guards the record, the choice and
 * the observer, while handlers and observers run outside it, so they may call back into the
 * object.
 */
#include "testutil/receiver.h"

#include <limits>
#include <optional>

namespace velt::testutil {
namespace {

constexpr int kMaxRequestsPerConnection = 1'000'000;

// How a reply chosen from the head has the body read; a reply chosen
// later, or none, reads it whole at full speed.
BodyReading bodyReading(const std::optional<Reply>& early, std::size_t limit) {
  BodyReading how{.Limit = limit};
  if (early) {
    how.StallFor = early->StallFor;
    how.BytesPerSecond = early->ReadBytesPerSecond;
    // Without a cut in the reply, the default of BodyReading stays.
    how.CutAt = early->ResetAfterBytes.value_or(how.CutAt);
  }
  return how;
}

}  // namespace

Receiver::Receiver(std::uint16_t wantPort)
    : bodyLimit(std::numeric_limits<std::size_t>::max()),
      server(wantPort, [this](int fd, int index, int wake) {
        return serve(fd, index, wake);
      }) {}

// Stops the server while every member that serve uses still exists.
Receiver::~Receiver() { server.Stop(); }

std::string Receiver::Url() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

void Receiver::SetHandler(Handler h) {
  std::scoped_lock lock(mu);
  // Assigning the whole Choice drops the head handler; a request that already took its copy still
  // uses the old one.
  choice = Choice{.Whole = std::move(h), .Head = nullptr};
}

void Receiver::SetHeadHandler(HeadHandler h) {
  std::scoped_lock lock(mu);
  choice = Choice{.Whole = nullptr, .Head = std::move(h)};
}

void Receiver::ReplyWith(Reply reply) {
  // A head handler, because one that runs after the body would be too late for the fields that
  // slow or cut its reading.
  SetHeadHandler(
      [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void Receiver::SetObserver(Observer o) {
  std::scoped_lock lock(mu);
  observer = std::move(o);
}

std::vector<ReceivedRequest> Receiver::Requests() const {
  std::scoped_lock lock(mu);
  std::vector<ReceivedRequest> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(*r);
  return out;
}

std::size_t Receiver::Count() const {
  std::scoped_lock lock(mu);
  return requests.size();
}

bool Receiver::WaitForCount(std::size_t n,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  // Looks at the present count, so requests forgotten by Clear no longer help to reach n.
  return arrived.wait_for(lock, timeout, [&] { return requests.size() >= n; });
}

void Receiver::Clear() {
  std::scoped_lock lock(mu);
  requests.clear();
}

void Receiver::SetBodyLimit(std::size_t bytes) { bodyLimit = bytes; }

std::shared_ptr<const ReceivedRequest> Receiver::record(
    ReceivedRequest request) {
  auto shared = std::make_shared<const ReceivedRequest>(std::move(request));
  Observer o;
  {
    std::scoped_lock lock(mu);
    requests.push_back(shared);
    // Copied so that it runs without mu: an observer that calls Clear would otherwise deadlock.
    o = observer;
  }
  arrived.notify_all();
  if (o) o(*shared);
  return shared;
}

Receiver::Choice Receiver::currentChoice() const {
  std::scoped_lock lock(mu);
  return choice;
}

Ending Receiver::serve(int fd, int index, int wake) {
  SocketStream conn(fd, wake);
  for (int i = 0; i < kMaxRequestsPerConnection; ++i) {
    ReceivedRequest req;
    req.Connection = index;
    ReadResult r = ReadHead(conn, req);
    if (r == ReadResult::Closed) return Ending::Close;
    if (r == ReadResult::Bad) {
      SendBadRequest(conn, req);
      return Ending::Close;
    }
    const Choice chosen = currentChoice();
    // A reply chosen from the head; it decides how the body is read.
    const std::optional<Reply> early =
        chosen.Head ? std::optional<Reply>(chosen.Head(req)) : std::nullopt;
    // Such a reply makes the client's leaving an expected outcome, so the request is still
    // recorded, as incomplete; without one, a body that breaks off leaves no record.
    const bool holdsBack =
        early && (early->StallFor.count() > 0 ||
                  early->ReadBytesPerSecond > 0 || early->ResetAfterBytes);
    if (!SendContinueIfExpected(conn, req)) return Ending::Close;
    r = ReadBody(conn, req, bodyReading(early, bodyLimit.load()));
    if (r == ReadResult::Bad) {
      SendBadRequest(conn, req);
      return Ending::Close;
    }
    if (r == ReadResult::Closed && !holdsBack) return Ending::Close;
    req.Incomplete = r != ReadResult::Ok;
    const std::shared_ptr<const ReceivedRequest> recorded =
        record(std::move(req));
    if (r == ReadResult::Closed) return Ending::Close;
    // Also reached when the cut lies beyond the body's end: the body is then complete, and the
    // reset still follows.
    if (early && early->ResetAfterBytes) return Ending::Reset;
    const Reply reply =
        early ? *early : (chosen.Whole ? chosen.Whole(*recorded) : Reply{});
    // No value means that the connection stays open for the next request.
    if (const std::optional<Ending> end = SendAnswer(conn, *recorded, reply))
      return *end;
  }
  return Ending::Close;
}

}  // namespace velt::testutil
