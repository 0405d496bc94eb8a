/*
 * Checks a configuration in two stages and gathers the problems into one error, so that a user can
 * correct them together. The first stage compares values only: required fields, the URL and
 * clashes between directories. The second touches the disk, creating each directory that is set
 * and writing a probe file into it. It runs even when the first stage found problems, so a
 * rejected configuration may still leave new directories behind.
 */
#include "config/validate.h"

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "config/config_internal.h"
#include "config/validate_internal.h"
#include "platform/files.h"
#include "platform/random.h"

namespace velt::config {
namespace {

using base::Error;

constexpr char kProbePrefix[] = ".velt-connect-write-test-";
// Bounds the search for a free name, so a source that keeps repeating a taken number ends in an
// error, not an endless loop.
constexpr int kProbeAttempts = 10000;

bool blank(const std::string& value) { return base::TrimSpace(value).empty(); }

}  // namespace

Error validateWritableDirWith(
    const std::string& path,
    const std::function<base::Result<std::uint32_t>()>& random) {
  if (Error err = platform::MakeDirs(path, 0755)) {
    return Error::Wrap("directory could not be created/found", err);
  }
  // Cleaning removes a doubled slash: "/data/" gives "/data/.velt-connect-write-test-", which also
  // keeps the error text tidy.
  const std::string prefix = base::CleanPath(path + "/" + kProbePrefix);
  std::string probe;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < kProbeAttempts && !fd.Valid(); ++attempt) {
    base::Result<std::uint32_t> n = random();
    if (!n) return n.error();
    probe = prefix + std::to_string(*n);
    base::Result<platform::UniqueFd> created =
        platform::CreateExclusive(probe, 0600);
    if (created) {
      // A valid descriptor ends the loop. Only EEXIST leads to another draw; other errors would
      // not go away with a new name.
      fd = std::move(*created);
    } else if (created.error().Errno() != EEXIST) {
      return created.error();
    }
  }
  if (!fd.Valid()) {
    return Error::New("create " + prefix + "*: file already exists");
  }
  if (Error err = fd.Close(probe)) {
    // The failed close is what the administrator must hear of; a probe left
    // behind is harmless and replaced by the next check.
    (void)platform::RemoveFile(probe);
    return err;
  }
  // A failed removal counts as failure too: the directory must allow files to be deleted as well
  // as created.
  return platform::RemoveFile(probe);
}

Error validateWritableDir(const std::string& path) {
  return validateWritableDirWith(path, platform::RandomUint32);
}

Error ValidateConfig(Config cfg) {
  std::vector<std::string> problems;
  if (blank(cfg.ApiKey)) problems.push_back("api_key must not be empty");
  if (blank(cfg.ApiUrl)) {
    // An empty URL gets one message, not a second one about its scheme. The normalised form is
    // dropped here; the caller's value stays as it was.
    problems.push_back("api_url must not be empty");
  } else if (base::Result<std::string> url = normalizeBaseURL(cfg.ApiUrl);
             !url) {
    problems.push_back("api_url is invalid: " + url.error().Text());
  }
  if (blank(cfg.PdfDir)) problems.push_back("pdf_dir must not be empty");
  if (blank(cfg.JsonDir)) problems.push_back("json_dir must not be empty");
  const std::string pdf = base::CleanPath(cfg.PdfDir);
  const std::string json = base::CleanPath(cfg.JsonDir);
  // Two empty paths clean to the same value, so the blank checks keep them from also being
  // reported as equal.
  if (!blank(cfg.PdfDir) && !blank(cfg.JsonDir) && pdf == json) {
    problems.push_back("pdf_dir and json_dir must be different directories");
  }
  if (!blank(cfg.QuarantineDir)) {
    const std::string quarantine = base::CleanPath(cfg.QuarantineDir);
    // An empty pdf_dir or json_dir cleans to ".", so a quarantine_dir of "." clashes with it.
    if (quarantine == pdf || quarantine == json) {
      problems.push_back(
          "quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }
  const std::pair<const char*, const std::string*> kDirs[] = {
      {"pdf_dir", &cfg.PdfDir},
      {"json_dir", &cfg.JsonDir},
      {"quarantine_dir", &cfg.QuarantineDir}};
  for (const auto& [key, dir] : kDirs) {
    // An empty quarantine_dir is allowed and is passed over here; the other two were already
    // reported above.
    if (blank(*dir)) continue;
    if (Error err = validateWritableDir(*dir)) {
      problems.push_back(std::string(key) + " is not writable: " + err.Text());
    }
  }
  if (problems.empty()) return {};
  std::string text = "invalid configuration: " + problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return Error::New(text);
}

}  // namespace velt::config
