#pragma once
// The configuration record, its JSON file as written and as read, and the
// normalisation of the API base address. Loading and normalising run once at
// the start of a command, before any other thread exists; the loaded record
// is then only copied.

#include <string>

#include "base/error.h"

namespace velt::config {

// The one configuration file; only the command layer names it.
inline constexpr char kConfigPath[] = "/etc/tarvon-velt-connect.json";

struct Config {
  std::string ApiKey;         // api_key
  std::string ApiUrl;         // api_url; after loading: scheme://host[:port]
  std::string PdfDir;         // pdf_dir
  std::string JsonDir;        // json_dir
  std::string QuarantineDir;  // quarantine_dir; empty turns quarantine off
};

// Reads the file at `path` and returns its record with ApiUrl normalised.
// Fails with the file system's error ("open PATH: ..."), the decoder's, or
// NormalizeConfig's.
base::Result<Config> LoadConfig(const std::string& path);

// Fills `cfg` from a JSON document by the reading rules: one JSON value; an
// object whose members select fields by key (exact or case-insensitive),
// the last one winning; null changes nothing; the first value that is not
// text is reported after the rest is decoded.
base::Error DecodeConfig(std::string_view document, Config& cfg);

// The file as written: seven lines, keys in record order, no final newline.
std::string EncodeConfig(const Config& cfg);

// Replaces ApiUrl by its normalised form. On failure leaves `cfg` unchanged
// and returns "api_url is invalid: " and the reason (kept as the cause).
base::Error NormalizeConfig(Config& cfg);

}  // namespace velt::config
