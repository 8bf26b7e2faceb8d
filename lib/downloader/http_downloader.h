// The HTTP implementation of the downloader: fetches one URL into a folder
// (mirrors first, then the request's own address, with a proxy-free retry when
// the proxy is at fault), names the file from the response and validates its
// checksum. Every outcome is a downloader Response; nothing is thrown.
//
// One service is shared by all downloads of its owner; each download has its
// own Config and follows redirects with its own headers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/downloader.h"
#include "http_client/config.h"
#include "http_client/service.h"

namespace gw::downloader::http {

// A downloader on a client service of `clientType` built from `config`.
std::shared_ptr<Service> GetDownloader(httpclient::ClientType clientType, const httpclient::ClientConfig& config);

// Steps with no network of their own, visible for tests.
namespace detail {

// The parameters of a media-type header such as Content-Disposition (names in
// lower case; an RFC 2231 "name*" value decoded into "name"), or nothing when
// the header does not parse. Types, names and unquoted values are MIME tokens
// (RFC 2045), which also admit '{' and '}'.
std::optional<std::map<std::string, std::string>> ParseMediaTypeParams(std::string_view header);

// The forwarded headers that may be sent, with canonical names: those whose
// name is a token (http::IsToken), not hop-by-hop (nor named by the forwarded
// Connection header), and whose value holds no CR, LF or NUL.
using ForwardedList = std::vector<std::pair<std::string, std::string>>;
ForwardedList ForwardedHeaders(const std::map<std::string, std::string>& all);

// The file name for a response whose final URL is `finalURL`, with the
// Content-Disposition value `disposition` (may be empty).
std::string FileNameFor(std::string_view finalURL, std::string_view disposition, bool keepOriginalName);

}  // namespace detail
}  // namespace gw::downloader::http
