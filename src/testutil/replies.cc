/*
 * Builds Reply values for a test peer, either directly from the arguments or through a handler
 * that maps one random draw onto four weight ranges. The weights can come from a parsed text; the
 * handler keeps its own copy of them, and KindOf tells from the fields of a finished reply which
 * range was hit. The generator, held behind a mutex, is the one piece of state that changes from
 * request to request.
 */
#include "testutil/replies.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <memory>
#include <mutex>
#include <random>

namespace velt::testutil {

Reply Redirect(std::string location, int status) {
  return Reply{.Status = status,
               .Headers = {{"Location", std::move(location)}}};
}

std::string GzipOfZeros(std::uint64_t decodedBytes) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  static constexpr std::size_t kPiece = 64 * 1024;
  const std::unique_ptr<Bytef[]> zeros(new Bytef[kPiece]());
  std::string out;
  char buf[16 * 1024];
  std::uint64_t left = decodedBytes;
  // Each round feeds one piece (the last one with Z_FINISH) and takes all
  // that deflate makes of it, so the loop ends after the input's pieces.
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    // For 100000 bytes the rounds take 65536 with Z_NO_FLUSH and 34464 with Z_FINISH. For 0 bytes
    // a single empty round with Z_FINISH still yields a complete stream.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = zeros.get();
    zs.avail_in = static_cast<uInt>(n);
    [[maybe_unused]] int rc = Z_OK;
    // A completely filled buffer may mean that deflate has more to give, so it is called again
    // until it leaves space.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      assert(rc != Z_STREAM_ERROR);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    assert(zs.avail_in == 0);
    if (flush == Z_FINISH) assert(rc == Z_STREAM_END);
  }
  deflateEnd(&zs);
  return out;
}

Reply GzipBomb(std::uint64_t decodedBytes) {
  return Reply{.Body = GzipOfZeros(decodedBytes),
               .Headers = {{"Content-Encoding", "gzip"}}};
}

base::Result<FaultWeights> ParseFaultWeights(std::string_view text,
                                             FaultWeights w) {
  const std::string whole(text);
  int* const fields[] = {&w.Ok, &w.ServerError, &w.Reset, &w.Hang};
  for (int i = 0; i < 4; ++i) {
    // The last field takes all that is left: for "1,2,3,4,5" that is "4,5", where from_chars stops
    // at the comma and the end check fails. A missing comma gives npos, which substr accepts and
    // the check below rejects.
    const std::size_t comma = i < 3 ? text.find(',') : text.size();
    const std::string_view number = text.substr(0, comma);
    const auto [ptr, ec] = std::from_chars(
        number.data(), number.data() + number.size(), *fields[i]);
    if (comma == std::string_view::npos || ec != std::errc() ||
        ptr != number.data() + number.size() || *fields[i] < 0) {
      return base::Error::New(
          "weights must be four whole numbers >= 0 "
          "separated by commas, not \"" +
          whole + "\"");
    }
    // After the last field comma + 1 lies past the end, and remove_prefix must not remove more
    // than there is.
    text.remove_prefix(std::min(text.size(), comma + 1));
  }
  if (w.Ok + w.ServerError + w.Reset + w.Hang == 0)
    return base::Error::New("weights must not all be 0");
  return w;
}

FaultKind KindOf(const Reply& reply) {
  // Reset and hang replies keep the default status, so they must be recognised before Status is
  // looked at. A reset after 0 bytes counts too, because the field is set.
  if (reply.ResetAfterBytes) return FaultKind::Reset;
  if (reply.NeverAnswer) return FaultKind::Hang;
  if (reply.Status >= 500) return FaultKind::ServerError;
  return FaultKind::Ok;
}

Receiver::HeadHandler RandomFaults(FaultWeights weights, std::uint64_t seed) {
  struct Draw {
    std::mutex mu;
    std::mt19937_64 rng;  // Guarded by mu
  };
  // A mutex can't be copied, so the handler holds it by shared pointer; copies of the handler then
  // continue one common sequence.
  auto draw = std::make_shared<Draw>();
  draw->rng.seed(seed);
  const std::uint64_t total = static_cast<std::uint64_t>(weights.Ok) +
                              weights.ServerError + weights.Reset +
                              weights.Hang;
  assert(weights.Ok >= 0 && weights.ServerError >= 0 && weights.Reset >= 0 &&
         weights.Hang >= 0 && total > 0);
  return [draw, weights, total](const ReceivedRequest& head) {
    std::uint64_t pick = 0;
    {
      std::scoped_lock lock(draw->mu);
      // The generator's raw numbers are the same everywhere; the standard
      // distributions' results are not.
      pick = draw->rng() % total;
    }
    // With weights 6, 2, 1, 1 a pick of 7 is not below 6, becomes 1 and falls below 2: a server
    // error. A weight of 0 is never hit, as no unsigned pick is below it.
    if (pick < static_cast<std::uint64_t>(weights.Ok)) return Reply{};
    pick -= weights.Ok;
    if (pick < static_cast<std::uint64_t>(weights.ServerError))
      return Reply{.Status = 500, .Body = "server error"};
    pick -= weights.ServerError;
    if (pick < static_cast<std::uint64_t>(weights.Reset)) {
      const std::string length = head.Header("Content-Length");
      std::uint64_t n = 0;
      // A length that doesn't parse leaves n at 0, so the reset comes before any of the body is
      // read.
      std::from_chars(length.data(), length.data() + length.size(), n);
      return Reply{.ResetAfterBytes = n / 2};
    }
    return Reply{.NeverAnswer = true, .HoldFor = weights.HangFor};
  };
}

}  // namespace velt::testutil
