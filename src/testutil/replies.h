#pragma once
// Ready-made replies of a hostile or faulty peer for the Receiver: redirects,
// a decompression bomb, and a seeded random mix of good and bad answers for
// soak runs. Pure functions; the handler RandomFaults returns may be called
// from several threads at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testutil/receiver.h"

namespace velt::testutil {

// A redirect to `location` (absolute, or relative to the request) with
// status `status` (301, 302, 303, 307 or 308) and an empty body. Chains,
// loops and hops to another scheme, host name or port are built from it:
// Location is sent exactly as given.
Reply Redirect(std::string location, int status = 302);

// The gzip stream of `decodedBytes` zero bytes, made by deflating a small
// buffer of zeros over and over, so the decoded bytes are never in memory:
// 128 MiB decode from about 130 KB.
std::string GzipOfZeros(std::uint64_t decodedBytes);

// A 200 whose body is GzipOfZeros(decodedBytes), sent as it is with
// Content-Encoding: gzip.
Reply GzipBomb(std::uint64_t decodedBytes);

// The odds of each answer of RandomFaults, as relative weights (>= 0, not
// all 0).
struct FaultWeights {
  int Ok = 1;           // 200, empty body
  int ServerError = 0;  // 500 with a short body
  // Half of the body (by Content-Length; none when it has none) is read,
  // then the connection is reset.
  int Reset = 0;
  // The request is read and never answered; the connection is closed after
  // HangFor.
  int Hang = 0;
  std::chrono::milliseconds HangFor = std::chrono::seconds(40);
};

// "OK,ERROR,RESET,HANG" (e.g. "90,5,4,1") as weights, with HangFor from
// `defaults`; fails on another form, a negative weight or all of them 0.
base::Result<FaultWeights> ParseFaultWeights(std::string_view text,
                                             FaultWeights defaults = {});

// What RandomFaults chose for one request.
enum class FaultKind { Ok, ServerError, Reset, Hang };

// The kind of a reply that RandomFaults made.
FaultKind KindOf(const Reply& reply);

// A head handler that draws one of the answers above for each request, from
// a generator seeded with `seed`: the same seed gives the same sequence of
// choices, in the order the heads arrive.
Receiver::HeadHandler RandomFaults(FaultWeights weights, std::uint64_t seed);

}  // namespace velt::testutil
