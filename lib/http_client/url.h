// URLs as the outbound client reads them: the parts it needs, reference
// resolution for Location headers, and the origin that decides where
// credentials and pooled connections may go. Parsing is libcurl's, so the
// client and the transfer agree on what a URL means. Pure functions; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace gw::http_client {

// Parts of a URL the client and its users need.
struct URLParts {
  std::string Scheme;  // lower case
  std::string Host;    // as in the URL, IPv6 without brackets
  std::string Port;    // explicit or the scheme's default
  std::string Path;    // "/" when the URL has none
  std::string Query;   // without the "?"
};

// Any scheme is accepted here; the client refuses all but http and https
// when sending. Error: parse "<url>": <why>.
gw::Result<URLParts> ParseURL(std::string_view url);

// `ref` resolved against `base` (a Location header against the request URL).
// Errors: parse "<base>": invalid base URL; parse "<ref>": <why>.
gw::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The URL as it goes on the wire: a literal space and the bytes a browser
// would percent-encode are encoded. Error: parse "<url>": <why>.
gw::Result<std::string> EncodedURL(std::string_view url);

// The URL with its query part removed (a fragment after it is kept).
std::string WithoutQuery(std::string_view url);

// "host:port", with an IPv6 host in brackets: the address a connection dials.
std::string HostPort(const URLParts& u);

// "scheme://host:port" with the host in lower case. Two URLs with the same
// origin may share connections and credentials.
std::string Origin(const URLParts& u);

}  // namespace gw::http_client
