// One attempt of an upload task (Uploader::tryUpload) and the one attempt
// that offers a file again (Uploader::Offer); see uploader.h.

#include "base/cancel.h"
#include "base/log.h"
#include "base/path.h"
#include "upload/failure_cause.h"
#include "upload/http_error.h"
#include "upload/multipart.h"
#include "upload/uploader.h"

namespace velt::upload {
namespace {

}  // namespace

std::optional<bool> Uploader::Attempt::Answered() const {
  if (!Exchanged) return std::nullopt;
  return AnsweredGiven(!Err, Cause);
}

Uploader::Attempt Uploader::tryUpload(
    const base::CancelToken& cancel, const std::string& filePath,
    const std::string& targetUrl, const std::string& apiKey,
    const platform::FileIdentity* expected) const {
  Attempt attempt;
  base::Result<std::string> boundary = NewBoundary();
  if (!boundary) {
    attempt.Err = boundary.error();
    return attempt;
  }
  // Opened (and found to be a regular file) before a slot is taken: an
  // entry that is no file fails here at once, without holding anything.
  base::Result<std::unique_ptr<FileBody>> body =
      FileBody::Open(filePath, *boundary);
  if (!body) {
    attempt.Err = body.error();
    attempt.Cause = Delivery::Cause::Unreadable;
    return attempt;
  }
  attempt.Sent.File = (*body)->File();
  if (expected != nullptr && !platform::SameFile((*body)->File(), *expected)) {
    attempt.Err = base::Error::New("offer " + filePath +
                                   ": the file changed since it failed");
    attempt.Changed = true;
    return attempt;
  }
  const ExchangeSlots::Hold slot = slots.Acquire(cancel.StopToken());
  if (!slot) {
    attempt.Err = base::CancelledError();
    return attempt;
  }
  attempt.Exchanged = true;
  platform::HttpRequest request;
  request.Url = targetUrl;
  request.Headers = {
      {"Authorization", "Bearer " + apiKey},
      {"Content-Type", "multipart/form-data; boundary=" + *boundary}};
  request.Body = body->get();
  platform::PostFailure failure = platform::PostFailure::None;
  base::Result<platform::HttpAnswer> answer =
      client->Post(request, cancel.StopToken(), &failure);
  attempt.Sent.Digest = (*body)->FileDigest();
  attempt.Cause = CauseOfExchange(answer, failure);
  if (!answer) {
    attempt.Err = answer.error();
  } else if (answer->StatusCode < 200 || answer->StatusCode > 299) {
    attempt.Err = HTTPError(answer->StatusCode, answer->Body);
  } else {
    base::Log(base::Level::Info, "File sent successfully",
              {{"file", base::BaseName(filePath)},
               {"http_status", answer->StatusCode}});
  }
  return attempt;
}

Uploader::Offered Uploader::Offer(
    const base::CancelToken& cancel, const std::string& filePath,
    const std::string& targetUrl, const std::string& apiKey,
    const platform::FileIdentity& expected) const {
  Offered offered;
  if (cancel.Cancelled()) {
    offered.Err = base::CancelledError();
    return offered;
  }
  Attempt attempt = tryUpload(cancel, filePath, targetUrl, apiKey, &expected);
  offered.Answered = attempt.Answered();
  offered.Changed = attempt.Changed;
  offered.Ended = std::move(attempt.Sent);
  if (attempt.Err) {
    offered.Ended.FailedAs = attempt.Cause;
  } else {
    offered.Ended.Final = Delivery::Outcome::Uploaded;
  }
  offered.Err = std::move(attempt.Err);
  return offered;
}

}  // namespace velt::upload
