// One attempt of an upload task: Uploader::tryUpload (see uploader.h).

#include "base/cancel.h"
#include "base/log.h"
#include "base/path.h"
#include "upload/http_error.h"
#include "upload/multipart.h"
#include "upload/uploader.h"

namespace velt::upload {

Uploader::Attempt Uploader::tryUpload(const base::CancelToken& cancel,
                                      const std::string& filePath,
                                      const std::string& targetUrl,
                                      const std::string& apiKey) const {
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
    return attempt;
  }
  attempt.Sent.File = (*body)->File();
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
  base::Result<platform::HttpAnswer> answer =
      client->Post(request, cancel.StopToken());
  attempt.Sent.Sha256 = (*body)->FileDigest();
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

}  // namespace velt::upload
