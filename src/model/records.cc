#include "model/records.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace gw::model {

namespace {

using gw::json::Json;

std::string TimeText(const Time& t) { return FormatRFC3339Nano(t); }

// An omitted member looks the same as an absent one, and decoding leaves absent members alone. A
// round trip therefore restores the record only when it is read into a fresh one.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Only zero is dropped: an HTTPStatus of 0 gives no "httpStatus" key, while a negative value would
// still be written.
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// The order of these calls is the order of the keys in the text. A new member needs a line here
// and a matching one in FromJSON, or it is lost on the way back.
Json PackageJson(const PackageDetails& p) {
  Json j = Json::object();
  PutText(j, "checksum", p.Checksum);
  PutText(j, "hashAlgorithm", p.HashAlgorithm);
  PutText(j, "requestedURL", p.RequestedURL);
  PutText(j, "filename", p.Filename);
  PutInt(j, "fileSizeInBytes", p.FileSizeInBytes);
  PutText(j, "fileLocation", p.FileLocation);
  // Assigned directly because times have no omitted form: an unset one comes out as
  // "0001-01-01T00:00:00Z".
  j["downloadTimeStampUTC"] = TimeText(p.DownloadTimeStampUTC);
  j["lastAccessedTimeStampUTC"] = TimeText(p.LastAccessedTimeStampUTC);
  PutText(j, "status", p.Status);
  PutInt(j, "downloadRetryCount", p.DownloadRetryCount);
  PutInt(j, "serveCount", p.ServeCount);
  if (p.Deleted) j["deleted"] = true;
  PutText(j, "errorCode", p.ErrorCode);
  PutInt(j, "httpStatus", p.HTTPStatus);
  PutText(j, "errorMessage", p.ErrorMessage);
  PutText(j, "headers", p.Headers);
  PutText(j, "downloadPath", p.DownloadPath);
  return j;
}

Json ClientStatisticsJson(const ClientStatistics& s) {
  Json j = Json::object();
  // Bypasses PutInt so that a zero count is written too and the object has both keys.
  j["totalBytesServed"] = s.TotalBytesServed;
  j["lastRequestedTimeStampUTC"] = TimeText(s.LastRequestedTimeStampUTC);
  return j;
}

Json ClientDetailsJson(const ClientDetails& c) {
  Json j = Json::object();
  PutText(j, "endpointID", c.EndpointId);
  // The member is already JSON text and goes in as a string, not as a nested object, so its quotes
  // are escaped once more when the whole is marshalled.
  PutText(j, "statistics", c.Statistics);
  return j;
}

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate types in the library; error messages
    // call them all "number".
    default: return "number";
  }
}

// Decodes members one by one, keeping the first error and going on with the
// others, so that a caller gets everything that could be decoded.
class Reader {
 public:
  // Stores a reference and a view, not copies, so the parsed object and the record name must
  // outlive the Reader. The callers pass a local value and a string literal.
  Reader(const nlohmann::json& obj, std::string_view record) : obj_(obj), record_(record) {}

  // Writes `out` only on success; a missing key, a null or a wrong type leaves the caller's value
  // in place. The other decoders keep the same rule.
  void Text(std::string_view key, std::string& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = v->get<std::string>();
  }
  void Int(std::string_view key, int64_t& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return;
    }
    // A number written with a fraction or exponent is parsed as floating point. It is taken when
    // the cast to int64 and back loses nothing: 1e3 gives 1000, but 1.5 truncates to 1, differs,
    // and ends as a mismatch.
    if (v->is_number_float()) {
      const double d = v->get<double>();
      const auto i = static_cast<int64_t>(d);
      if (static_cast<double>(i) == d) {
        out = i;
        return;
      }
    }
    Mismatch(key, *v, "int64");
  }
  void Bool(std::string_view key, bool& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Mismatch(key, *v, "bool");
    out = v->get<bool>();
  }
  void TimeValue(std::string_view key, Time& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "Time");
    const std::string text = v->get<std::string>();
    // Index 10 is the character right after a ten-character date such as "2026-12-15". Requiring
    // 'T' there refuses other separators even if the parser takes them, and the size test keeps
    // the index in bounds.
    if (auto t = ParseRFC3339(text); t && text.size() > 10 && text[10] == 'T') {
      out = *t;
      return;
    }
    Keep(gw::Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", text));
  }

  gw::Error err() const { return err_; }

 private:
  // JSON null leaves a member as it is.
  const nlohmann::json* Find(std::string_view key) const {
    const nlohmann::json* v = gw::json::FindKey(obj_, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  void Mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
    Keep(gw::Errorf("json: cannot unmarshal %s into field %s.%s of type %s", KindName(v), record_, key, want));
  }
  void Keep(gw::Error e) {
    // Later errors are dropped. With two bad members, the one reported is the one FromJSON asks
    // for first, whatever their order in the text.
    if (err_.ok()) err_ = std::move(e);
  }

  const nlohmann::json& obj_;
  std::string_view record_;
  gw::Error err_;
};

// Parses one whole JSON object; text after the value is an error.
std::expected<nlohmann::json, gw::Error> ParseObject(std::string_view text, std::string_view record) {
  // The final false turns exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Empty or blank text gets its own message; text cut off later, such as "{", gets the general
    // one.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return std::unexpected(gw::Error::New("unexpected end of JSON input"));
    }
    return std::unexpected(gw::Error::New("invalid JSON text"));
  }
  if (!j.is_object()) {
    return std::unexpected(gw::Errorf("json: cannot unmarshal %s into value of type %s", KindName(j), record));
  }
  return j;
}

}  // namespace

std::string ToJSON(const PackageDetails& p) { return gw::json::Marshal(PackageJson(p)); }

std::string ToJSON(const PackageStatus& s) {
  Json j = Json::object();
  PutText(j, "status", s.Status);
  PutInt(j, "code", s.Code);
  PutText(j, "message", s.Message);
  return gw::json::Marshal(j);
}

std::string ToJSON(const ClientStatistics& s) { return gw::json::Marshal(ClientStatisticsJson(s)); }

std::string ToJSON(const ClientDetails& c) { return gw::json::Marshal(ClientDetailsJson(c)); }

// Zero size and empty lists are left out, so an empty report is "{}".
std::string ToJSON(const Statistics& s) {
  Json j = Json::object();
  PutInt(j, "downloadFolderSizeInBytes", s.DownloadFolderSizeInBytes);
  auto packages = [](const std::vector<PackageDetails>& list) {
    Json a = Json::array();
    for (const auto& p : list) a.push_back(PackageJson(p));
    return a;
  };
  if (!s.HostedPackages.empty()) j["hostedPackages"] = packages(s.HostedPackages);
  if (!s.BlacklistedPackages.empty()) j["blacklistedPackages"] = packages(s.BlacklistedPackages);
  if (!s.ClientStats.empty()) {
    Json a = Json::array();
    for (const auto& c : s.ClientStats) a.push_back(ClientDetailsJson(c));
    j["clientStats"] = std::move(a);
  }
  return gw::json::Marshal(j);
}

// `out` is not cleared first: text that fails to parse leaves it untouched, and members absent
// from the text keep their earlier values.
gw::Error FromJSON(std::string_view text, PackageDetails& out) {
  auto j = ParseObject(text, "gateway.PackageDetails");
  if (!j) return j.error();
  Reader r(*j, "PackageDetails");
  r.Text("checksum", out.Checksum);
  r.Text("hashAlgorithm", out.HashAlgorithm);
  r.Text("requestedURL", out.RequestedURL);
  r.Text("filename", out.Filename);
  r.Int("fileSizeInBytes", out.FileSizeInBytes);
  r.Text("fileLocation", out.FileLocation);
  r.TimeValue("downloadTimeStampUTC", out.DownloadTimeStampUTC);
  r.TimeValue("lastAccessedTimeStampUTC", out.LastAccessedTimeStampUTC);
  r.Text("status", out.Status);
  r.Int("downloadRetryCount", out.DownloadRetryCount);
  r.Int("serveCount", out.ServeCount);
  r.Bool("deleted", out.Deleted);
  r.Text("errorCode", out.ErrorCode);
  r.Int("httpStatus", out.HTTPStatus);
  r.Text("errorMessage", out.ErrorMessage);
  r.Text("headers", out.Headers);
  r.Text("downloadPath", out.DownloadPath);
  return r.err();
}

gw::Error FromJSON(std::string_view text, ClientStatistics& out) {
  auto j = ParseObject(text, "gateway.ClientStatistics");
  if (!j) return j.error();
  Reader r(*j, "ClientStatistics");
  r.Int("totalBytesServed", out.TotalBytesServed);
  r.TimeValue("lastRequestedTimeStampUTC", out.LastRequestedTimeStampUTC);
  return r.err();
}

std::pair<ClientStatistics, gw::Error> ClientDetails::GetStatistics() const {
  ClientStatistics s;
  // Inside this class `Statistics` is the string member, not the report struct of that name. Empty
  // text is not JSON, so an endpoint without statistics yields zeros together with an error.
  gw::Error err = FromJSON(Statistics, s);
  return {s, err};
}

gw::Error ClientDetails::SetStatistics(const ClientStatistics& s) {
  Statistics = ToJSON(s);
  return gw::Error();
}

}  // namespace gw::model
