#include "cli/metadata.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "base/json.h"

namespace gw::cli {

// The version stands here three times: file_version in the printed record comes from the numbers
// of FileVersion, product_version from the ProductVersion string, so a new version has to be
// entered in each place. VarFileInfo has no decoder and is skipped.
const char* const VersionInfo = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 302, "Build": 0},
    "ProductVersion": {"Major": 1, "Minor": 0, "Patch": 302, "Build": 0},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "tarnavel-gateway-plugin",
    "LegalCopyright": "Copyright (c) 2022 Tarnavel Systems. All rights reserved.",
    "OriginalFilename": "tarnavel-gateway-plugin.exe",
    "ProductName": "Tarnavel Gateway Plugin",
    "ProductVersion": "1.0.302"
  },
  "VarFileInfo": {"Translation": {"LangID": "0000"}}
})";
const char* const CompiledOn = "Sat, 26 Nov 2022 14:00:44 +0000";
const char* const BuildCommitSHA = "";

std::string SymanticVersion::String() const { return Sprintf("%v.%v.%v.%v", Major, Minor, Patch, Build); }

namespace {

using nlohmann::json;

// The number 5 for FileDescription gives "json: cannot unmarshal number into field FileDescription
// of type string".
gw::Error TypeError(const json& v, std::string_view field, std::string_view want) {
  return gw::Errorf("json: cannot unmarshal %s into field %s of type %s", std::string(v.type_name()), field, want);
}

// Each decoder leaves its target unchanged for a JSON null and fails on a
// value of another type.
gw::Error Decode(const json& v, std::string_view field, std::string& dst) {
  if (v.is_null()) return gw::Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  dst = v.get<std::string>();
  return gw::Error();
}

gw::Error Decode(const json& v, std::string_view field, int64_t& dst) {
  if (v.is_null()) return gw::Error();
  // This test has to come first: is_number_integer also accepts unsigned values, and
  // 9223372036854775808, one above the int64_t maximum, would change its value in the conversion
  // below. A number with a fraction or exponent is held as floating point and fails the next test.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return TypeError(v, field, "int");
  }
  if (!v.is_number_integer()) return TypeError(v, field, "int");
  dst = v.get<int64_t>();
  return gw::Error();
}

gw::Error Decode(const json& v, std::string_view field, Time& dst) {
  if (v.is_null()) return gw::Error();
  if (!v.is_string()) return TypeError(v, field, "time");
  auto t = ParseRFC3339(v.get<std::string>());
  if (!t) return gw::Errorf("parsing time %q as RFC 3339 failed", v.get<std::string>());
  dst = *t;
  return gw::Error();
}

// Declared ahead of DecodeMembers because its calls are resolved by the arguments at
// instantiation, and that lookup would not find overloads in this unnamed namespace that come
// later.
gw::Error DecodeInto(const json& v, std::string_view field, std::string& dst);
gw::Error DecodeInto(const json& v, std::string_view field, int64_t& dst);
gw::Error DecodeInto(const json& v, std::string_view field, Time& dst);
gw::Error DecodeInto(const json& v, std::string_view field, SymanticVersion& dst);
gw::Error DecodeInto(const json& v, std::string_view field, FixedFileInfo& dst);
gw::Error DecodeInto(const json& v, std::string_view field, StringFileInfo& dst);

// Decodes each (key, target) pair whose key is present in `obj` for each member present in `obj`.
template <class... Pairs>
gw::Error DecodeMembers(const json& obj, std::string_view record, Pairs&&... pairs) {
  if (obj.is_null()) return gw::Error();
  if (!obj.is_object()) return TypeError(obj, record, "object");
  gw::Error err;
  auto one = [&](auto& pair) {
    // The fold below runs the pairs in argument order; after the first failure the rest return
    // here, so earlier targets keep their new values and later ones stay untouched.
    if (!err.ok()) return;
    if (const json* v = gw::json::FindKey(obj, pair.first)) err = DecodeInto(*v, pair.first, pair.second);
  };
  (one(pairs), ...);
  return err;
}

template <class T>
std::pair<std::string_view, T&> M(std::string_view key, T& target) {
  return {key, target};
}

gw::Error DecodeInto(const json& v, std::string_view field, std::string& dst) { return Decode(v, field, dst); }
gw::Error DecodeInto(const json& v, std::string_view field, int64_t& dst) { return Decode(v, field, dst); }
gw::Error DecodeInto(const json& v, std::string_view field, Time& dst) { return Decode(v, field, dst); }
gw::Error DecodeInto(const json& v, std::string_view field, SymanticVersion& dst) {
  return DecodeMembers(v, field, M("major", dst.Major), M("minor", dst.Minor), M("patch", dst.Patch),
                       M("build", dst.Build));
}
gw::Error DecodeInto(const json& v, std::string_view field, FixedFileInfo& dst) {
  return DecodeMembers(v, field, M("FileVersion", dst.FileVersion), M("ProductVersion", dst.ProductVersion),
                       M("FileType", dst.FileType));
}
gw::Error DecodeInto(const json& v, std::string_view field, StringFileInfo& dst) {
  return DecodeMembers(v, field, M("FileDescription", dst.Description), M("LegalCopyright", dst.Copyright),
                       M("OriginalFilename", dst.Filename), M("ProductVersion", dst.ProductVersion),
                       M("ProductName", dst.ProductName));
}

// Guards the two variables below: they are written once inside call_once and only read afterwards,
// so GetMetadata needs no lock, and callers arriving during the first build wait until it is done.
std::once_flag metadataOnce;
Metadata cachedMetadata;
gw::Error firstError;

}  // namespace

std::pair<Metadata, gw::Error> BuildMetadata(std::string_view versionInfo, std::string_view compiledOn,
                                             std::string_view buildSHA, Time now) {
  Metadata m;
  std::optional<Time> compiled = ParseRFC1123Z(compiledOn);
  if (!compiled) {
    std::printf("%s\n",
                Sprintf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse", compiledOn).c_str());
    std::fflush(stdout);
    compiled = now;
  }
  // Set before decoding so that RunningSince, CompiledOn and BuildSHA members in the JSON, when
  // present, take precedence, and so that a text that does not parse still returns a record with
  // these three filled.
  m.RunningSince = now;
  m.CompiledOn = *compiled;
  m.BuildSHA = std::string(buildSHA);
  json doc;
  try {
    doc = json::parse(versionInfo);
  } catch (const json::exception& e) {
    return {m, gw::Error::New(e.what())};
  }
  gw::Error err =
      DecodeMembers(doc, "Metadata", M("FixedFileInfo", m.FixedFileInfo), M("StringFileInfo", m.StringFileInfo),
                    M("RunningSince", m.RunningSince), M("CompiledOn", m.CompiledOn), M("BuildSHA", m.BuildSHA));
  return {m, err};
}

std::pair<Metadata, gw::Error> GetMetadata() {
  bool first = false;
  std::call_once(metadataOnce, [&] {
    first = true;
    auto [m, err] = BuildMetadata(VersionInfo, CompiledOn, BuildCommitSHA, Time::Now());
    cachedMetadata = std::move(m);
    firstError = std::move(err);
  });
  return {cachedMetadata, first ? firstError : gw::Error()};
}

// LastModifiedOn is not set here and stays the zero time, which prints as a date in year 1.
Version VersionOf(const Metadata& m) {
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

std::pair<Version, gw::Error> CreateVersion() {
  auto [m, err] = GetMetadata();
  if (!err.ok()) return {Version{}, err};
  return {VersionOf(m), gw::Error()};
}

std::string VersionJSON(const Version& v) {
  // Only running_since is shown with the local offset, taken for that very moment; the other two
  // times are printed in UTC.
  auto local = [](Time t) { return FormatRFC3339Nano(t, LocalOffsetSeconds(t)); };
  gw::json::Json j;
  j["name"] = v.Name;
  j["file_version"] = v.FileVersion;
  j["product_version"] = v.ProductVersion;
  j["lastModifiedOn"] = FormatRFC3339Nano(v.LastModifiedOn);
  j["build_sha"] = v.BuildSHA;
  j["compiled_on"] = FormatRFC3339Nano(v.CompiledOn);
  j["running_since"] = local(v.RunningSince);
  return gw::json::Marshal(j);
}

gw::Error WriteVersion(std::ostream& writer) {
  auto [v, err] = CreateVersion();
  if (!err.ok()) return err;
  const std::string text = VersionJSON(v);
  writer.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check brings out errors that a buffered stream would report only later.
  writer.flush();
  if (!writer) return gw::Error::New("write of the version record failed");
  return gw::Error();
}

}  // namespace gw::cli
