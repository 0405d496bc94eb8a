#include "upload/uploader.h"

#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "upload/http_error.h"
#include "upload/multipart.h"

namespace velt::upload {

Uploader::Uploader(std::string quarantineDir, UploaderOptions options)
    : client(std::make_unique<platform::HttpClient>(std::move(options.Http))),
      quarantineDir(std::move(quarantineDir)),
      pause(options.Pause ? std::move(options.Pause)
                          : [](std::chrono::seconds d) {
                              std::this_thread::sleep_for(d);
                            }),
      slots(options.ExchangeSlots) {}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir,
                                      UploaderOptions options) {
  return std::make_unique<Uploader>(std::move(quarantineDir),
                                    std::move(options));
}

base::Error Uploader::tryUpload(const base::CancelToken& ctx,
                                const std::string& filePath,
                                const std::string& targetUrl,
                                const std::string& apiKey,
                                bool* cancelledWaiting, Delivery* sent) const {
  base::Result<std::string> boundary = NewBoundary();
  if (!boundary) return boundary.error();
  // Opened (and found to be a regular file) before a slot is taken: an
  // entry that is no file fails here at once, without holding anything.
  base::Result<std::unique_ptr<FileBody>> body =
      FileBody::Open(filePath, *boundary);
  if (!body) return body.error();
  if (sent != nullptr) sent->File = (*body)->File();
  const ExchangeSlots::Hold slot = slots.Acquire(ctx.StopToken());
  if (!slot) {
    if (cancelledWaiting != nullptr) *cancelledWaiting = true;
    return base::Error::New(std::string(ctx.Reason()));
  }
  platform::HttpRequest request;
  request.Url = targetUrl;
  request.Headers = {{"Authorization", "Bearer " + apiKey},
                     {"Content-Type", "multipart/form-data; boundary=" + *boundary}};
  request.Body = body->get();
  base::Result<platform::HttpAnswer> answer =
      client->Post(request, ctx.StopToken());
  if (sent != nullptr) sent->Sha256 = (*body)->FileDigest();
  if (!answer) return answer.error();
  if (answer->StatusCode < 200 || answer->StatusCode > 299) {
    return NewHTTPError(answer->StatusCode, std::move(answer->Body)).ToError();
  }
  base::Log(base::Level::Info, "File sent successfully",
            {{"file", base::BaseName(filePath)},
             {"http_status", answer->StatusCode}});
  return {};
}

}  // namespace velt::upload
