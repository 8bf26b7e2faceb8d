// Forwarding of an endpoint's request headers to the downloader, and the JSON
// text form in which a package record keeps them. Stateless; safe to call from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "downloader/downloader.h"
#include "base/error.h"
#include "model/interfaces.h"

namespace gw::downloads {

// Decides, once per request, what reaches the package server: copies the
// endpoint's headers that may into the downloader's header map under their
// canonical names (of a repeated header the last value that may wins): never
// the gateway's own request headers, hop-by-hop headers (and names the
// Connection header lists), Host, Content-Length, Range, If-*, Accept-Encoding,
// Expect, Forwarded, X-Forwarded-*, any name in `primaryHeaders` (names
// compared without regard to case), a name that is not a token, nor a value
// holding CR, LF or NUL. Asks for the identity encoding. Sets
// conf.CrossOriginHeader to what of that may follow a redirect to another
// origin: User-Agent, Accept, Accept-Language and Accept-Encoding. Returns
// `conf`.
downloader::Config& ApplyHeaders(downloader::Config& conf, const model::HeaderMap& headers,
                                 const std::vector<std::string>& primaryHeaders);

// The compact JSON text of the headers: names in ascending byte order, values
// as arrays of strings, "<", ">" and "&" escaped. An empty map gives "{}", a
// missing one (nullptr) "null".
model::Result<std::string> MapTOString(const model::HeaderMap& headers);
model::Result<std::string> MapTOString(const model::HeaderMap* headers);

// Decodes the JSON text written by MapTOString; "null" gives an empty map.
// Fails with "failed to unmarshal the headers: %s with error %v" on empty
// text, text that is not one JSON object, or a member that is not a list of
// strings (every member is still looked at, the first bad one is named).
model::Result<model::HeaderMap> StringTOMap(std::string_view text);

// True when some element equals `value` without regard to letter case.
bool IsExistsInArray(std::string_view value, const std::vector<std::string>& list);

}  // namespace gw::downloads
