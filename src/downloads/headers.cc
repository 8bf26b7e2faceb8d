#include "downloads/headers.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "http/fields.h"

namespace gw::utils {

downloader::Config& ApplyHeaders(downloader::Config& conf, const model::HeaderMap& headers,
                                 const std::vector<std::string>& primaryHeaders) {
  for (const auto& [name, values] : headers) {
    if (IsExistsInArray(name, primaryHeaders)) continue;
    for (const auto& v : values) conf.Header[name] = v;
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

}  // namespace gw::utils
