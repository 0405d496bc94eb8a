#pragma once
// Parsing of URI references as the user writes them in the configuration and
// on the command line: the scheme and the host part are kept; the path, the
// query and the fragment are only checked for well-formed percent-escapes.
// Pure function, any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velt::base {

struct Url {
  std::string Scheme;  // lower-cased; empty when there is none
  std::string Host;    // host part as parsed: host name or [IPv6], then ":port"
                       // if written; escapes decoded
};

// Parses `raw` as a URI reference. A reference without an authority (no "//"
// after the scheme, or none at all) has an empty Host. On failure the text is
// `parse "<raw up to its first #>": <reason>`, or the whole of `raw` in the
// quotes when the fault lies in the fragment.
Result<Url> ParseUrl(std::string_view raw);

}  // namespace velt::base
