#include "config/config.h"

#include <array>
#include <cctype>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "config/config_internal.h"
#include "platform/files.h"

namespace velt::config {
namespace {

using base::Error;
namespace json = base::json;

struct Field {
  const char* Key;
  std::string Config::*Member;
};
constexpr std::array<Field, 5> kFields = {{
    {"api_key", &Config::ApiKey},
    {"api_url", &Config::ApiUrl},
    {"pdf_dir", &Config::PdfDir},
    {"json_dir", &Config::JsonDir},
    {"quarantine_dir", &Config::QuarantineDir},
}};

// Whether `key` equals `field` (lower-case ASCII) under simple case folding.
// Besides the ASCII letters only two characters fold onto ASCII ones: the
// Kelvin sign onto "k" and the long s onto "s".
bool foldEquals(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (std::size_t pos = 0; pos < key.size(); ++i) {
    const base::DecodedRune d = base::DecodeRune(key, pos);
    pos += d.Size;
    char32_t r = d.Valid ? d.Rune : 0xFFFD;
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x212A) r = 'k';
    if (r == 0x17F) r = 's';
    if (i >= field.size() || r != static_cast<unsigned char>(field[i])) {
      return false;
    }
  }
  return i == field.size();
}

const Field* fieldFor(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.Key) return &f;
  }
  for (const Field& f : kFields) {
    if (foldEquals(key, f.Key)) return &f;
  }
  return nullptr;
}

// "a number", "an object".
std::string withArticle(json::Value::Kind kind) {
  const std::string name(json::KindName(kind));
  return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, std::string_view bytes) {
  for (const unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

// An IPv6 literal as parsed ("[fe80::1%eth0]:8080") in the form that reads
// back as the same literal: the zone's "%" as "%25", and each zone byte
// other than a letter, digit, "-", ".", "_" or "~" as an escape.
std::string writeBracketedHost(std::string_view host) {
  const std::size_t close = host.rfind(']');
  const std::size_t zone = host.find('%');
  if (close == std::string_view::npos || zone == std::string_view::npos ||
      zone > close) {
    return std::string(host);
  }
  std::string out(host.substr(0, zone));
  out += "%25";
  for (const char c : host.substr(zone + 1, close - zone - 1)) {
    const unsigned char b = c;
    if ((b < 0x80 && std::isalnum(b)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else {
      appendEscaped(out, std::string_view(&c, 1));
    }
  }
  out.append(host.substr(close));
  return out;
}

// `host` as parsed (escapes decoded) in the form the normal address writes
// it, which reads back as the same host: "%" as "%25" and each white-space
// character as escapes of its bytes, since trimming would drop one at the
// end; an IPv6 zone as writeBracketedHost writes it.
std::string writeHost(std::string_view host) {
  if (host.starts_with('[')) return writeBracketedHost(host);
  std::string out;
  for (std::size_t pos = 0; pos < host.size();) {
    const base::DecodedRune d = base::DecodeRune(host, pos);
    if (host[pos] == '%' || (d.Valid && base::IsUnicodeSpace(d.Rune))) {
      appendEscaped(out, host.substr(pos, d.Size));
    } else {
      out.append(host.substr(pos, d.Size));
    }
    pos += d.Size;
  }
  return out;
}

}  // namespace

base::Result<std::string> normalizeBaseURL(std::string_view text) {
  base::Result<base::Url> url = base::ParseUrl(base::TrimSpace(text));
  if (!url) return url.error();
  if (url->Scheme != "http" && url->Scheme != "https") {
    return Error::New("scheme must be http or https");
  }
  if (url->Host.empty()) return Error::New("host is missing");
  return url->Scheme + "://" + writeHost(url->Host);
}

Error NormalizeConfig(Config& cfg) {
  base::Result<std::string> url = normalizeBaseURL(cfg.ApiUrl);
  if (!url) return Error::Wrap("api_url is invalid", url.error());
  cfg.ApiUrl = std::move(*url);
  return {};
}

Error DecodeConfig(std::string_view document, Config& cfg) {
  base::Result<json::Value> doc = json::Parse(document);
  if (!doc) return doc.error();
  if (doc->Type == json::Value::Kind::Null) return {};
  if (doc->Type != json::Value::Kind::Object) {
    return Error::New("type mismatch: the document is " +
                      withArticle(doc->Type) + ", expected an object");
  }
  Error firstMismatch;
  for (const auto& [key, value] : doc->Members) {
    const Field* field = fieldFor(key);
    if (field == nullptr || value.Type == json::Value::Kind::Null) continue;
    if (value.Type == json::Value::Kind::String) {
      cfg.*field->Member = value.Text;
    } else if (!firstMismatch) {
      firstMismatch = Error::New(
          "type mismatch: member " +
          json::QuoteString(key, json::EscapeSet::Log) + " is " +
          withArticle(value.Type) + ", expected text (a string)");
    }
  }
  return firstMismatch;
}

std::string EncodeConfig(const Config& cfg) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out += "  \"";
    out += kFields[i].Key;
    out += "\": ";
    out += json::QuoteString(cfg.*kFields[i].Member, json::EscapeSet::File);
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  return out + "}";
}

base::Result<Config> LoadConfig(const std::string& path) {
  base::Result<std::string> content = platform::ReadFile(path);
  if (!content) return content.error();
  Config cfg;
  if (Error err = DecodeConfig(*content, cfg)) return err;
  if (Error err = NormalizeConfig(cfg)) return err;
  return cfg;
}

}  // namespace velt::config
