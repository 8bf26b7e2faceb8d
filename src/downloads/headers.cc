#include "downloads/headers.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "http/fields.h"

namespace gw::downloads {

namespace {

// Names (lower case) never passed on whatever the configuration says: the
// gateway's own request headers, hop-by-hop headers, framing, conditional and
// partial requests, content coding, and what a proxy adds about its clients.
const std::set<std::string, std::less<>>& NeverForwarded() {
  static const std::set<std::string, std::less<>> names{
      "url",          "checksumtype",      "checksumvalue",     "endpointid",          "hostname",
      "forcedownload", "connection",       "keep-alive",        "proxy-connection",    "proxy-authorization",
      "proxy-authenticate", "te",          "trailer",           "transfer-encoding",   "upgrade",
      "host",         "content-length",    "range",             "if-match",            "if-none-match",
      "if-modified-since", "if-unmodified-since", "if-range",   "accept-encoding",     "expect",
      "forwarded"};
  return names;
}

std::string Lowered(std::string_view s) { return gw::http::AsciiLowered(s); }

// What may still go to a host other than the one the endpoint named: the
// headers that describe the client, never its credentials or anything
// particular to the package server.
bool IsCrossOriginSafe(std::string_view canonical) {
  return canonical == "User-Agent" || canonical == "Accept" || canonical == "Accept-Language" ||
         canonical == "Accept-Encoding";
}

}  // namespace

downloader::Config& ApplyHeaders(downloader::Config& conf, const model::HeaderMap& headers,
                                 const std::vector<std::string>& primaryHeaders) {
  // The names held back for this request, built once: the fixed set, the
  // configured primary headers and the names the endpoint's Connection
  // header lists.
  std::set<std::string, std::less<>> held(NeverForwarded());
  for (const auto& p : primaryHeaders) held.insert(Lowered(p));
  for (const auto& [name, values] : headers) {
    if (Lowered(name) != "connection") continue;
    for (const auto& v : values) {
      std::string_view list = v;
      while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view token = list.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (!token.empty()) held.insert(Lowered(token));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  for (const auto& [name, values] : headers) {
    const std::string lower = Lowered(name);
    if (held.contains(lower) || lower.starts_with("x-forwarded-")) continue;
    // A name that is no token or a value that could end the header line
    // would be a different request on the wire.
    if (!gw::http::IsToken(name)) continue;
    for (const auto& v : values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
      conf.Header[gw::http::CanonicalHeaderKey(name)] = v;
    }
  }
  // The stored bytes must be the package itself, never an encoded form.
  conf.Header["Accept-Encoding"] = "identity";
  conf.CrossOriginHeader.clear();
  for (const auto& [name, value] : conf.Header) {
    if (IsCrossOriginSafe(gw::http::CanonicalHeaderKey(name))) conf.CrossOriginHeader[name] = value;
  }
  return conf;
}

model::Result<std::string> MapTOString(const model::HeaderMap& headers) {
  try {
    gw::json::Json j = gw::json::Json::object();
    for (const auto& [name, values] : headers) {
      gw::json::Json arr = gw::json::Json::array();
      for (const auto& v : values) arr.push_back(v);
      j[name] = std::move(arr);
    }
    return gw::json::Marshal(j);
  } catch (const std::exception& e) {
    return std::unexpected(gw::Errorf("failed to marshal the headers: %v with error %v", headers, e.what()));
  }
}

model::Result<std::string> MapTOString(const model::HeaderMap* headers) {
  if (headers == nullptr) return std::string("null");
  return MapTOString(*headers);
}

model::Result<model::HeaderMap> StringTOMap(std::string_view text) {
  model::HeaderMap out;
  auto fail = [&](std::string_view why) -> model::Result<model::HeaderMap> {
    return std::unexpected(gw::Errorf("failed to unmarshal the headers: %s with error %v", text, why));
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
    return fail(e.what());
  }
  if (j.is_null()) return out;
  if (!j.is_object()) return fail(gw::Sprintf("cannot unmarshal %s into a header map", j.type_name()));
  // Members of the wrong type are skipped and reported after the rest has
  // been decoded, as a lenient decoder would.
  std::string firstBad;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) {
      out[it.key()];
      continue;
    }
    bool ok = v.is_array();
    std::vector<std::string> values;
    if (ok) {
      for (const auto& e : v) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        values.push_back(e.get<std::string>());
      }
    }
    if (!ok) {
      if (firstBad.empty()) {
        firstBad = gw::Sprintf("cannot unmarshal %s into the values of header %q", v.type_name(), it.key());
      }
      continue;
    }
    out[it.key()] = std::move(values);
  }
  if (!firstBad.empty()) return fail(firstBad);
  return out;
}

bool IsExistsInArray(std::string_view value, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (gw::http::EqualFold(value, e)) return true;
  }
  return false;
}

}  // namespace gw::downloads
