// Response naming: the file name a download takes from its response when the
// request names none. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gw::downloader {

// The parameters of a media-type header such as Content-Disposition (names in
// lower case; an RFC 2231 "name*" value decoded into "name"), or nothing when
// the header does not parse. Types, names and unquoted values are MIME tokens
// (RFC 2045), which also admit '{' and '}'.
std::optional<std::map<std::string, std::string>> ParseMediaTypeParams(std::string_view header);

// The file name for a response whose final URL is `finalURL`, with the
// Content-Disposition value `disposition` (may be empty): with
// `keepOriginalName` the last element of the disposition's file name, or of
// the URL without its query; otherwise (or when that names no file) the MD5
// digest of the URL followed by the candidate's extension.
std::string FileNameFor(std::string_view finalURL, std::string_view disposition, bool keepOriginalName);

}  // namespace gw::downloader
