// The redactor built from the settings `redactedQueryParameters` and
// `redactedHeaders`. URLs in a text are found by their "scheme://" and each
// is taken apart by libcurl's URL parser (the parser the outbound client
// connects by), so a user information or query the client would send is the
// one redacted, whatever characters it holds. A span the parser refuses
// still loses its user information, found by text, and the values of listed
// parameters.
//
// Immutable once made; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/redact.h"

namespace gw::redact {

struct Settings {
  // Query (and fragment) parameter names whose values are redacted; ASCII
  // letter case is ignored.
  std::vector<std::string> queryParameters = DefaultRedactedQueryParameters();
  // Header names, or patterns with '*' (MatchesNamePattern), whose values
  // are redacted.
  std::vector<std::string> headers = DefaultRedactedHeaders();
};

RedactorPtr NewRedactor(Settings settings);

}  // namespace gw::redact
